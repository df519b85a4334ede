#include "controllers/listcontroller.hpp"

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "controllers/feedscontroller.hpp"
#include "controllers/form_guard.hpp"
#include "controllers/page_cookies.hpp"
#include "controllers/page_query.hpp"
#include "controllers/searchcontroller.hpp"
#include "server/server.hpp"
#include "util/recent_values.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"

namespace controllers {

router::Router ListController;

viewmodel::PageList FrontPageFor(http::ResponseWriter& w, const http::Request& req,
                                 const router::auth::User* user) {
  viewmodel::PageList list;
  list.Setup(user);
  list.ActiveTagValues = viewmodel::ActiveTagsNow()->values;
  if (user != nullptr) {
    auto favourites = viewmodel::FavoriteTagsOf(user->ID);
    list.FavoriteTags = favourites->tags;
    list.FavouritesFeedURL = FavouritesFeedURLFor(req, *user);
    // The address of a reader's own feed is theirs alone: not to be stored.
    if (!list.FavouritesFeedURL.empty()) w.Header().Set("Cache-Control", "no-store");
  }
  list.FormToken = AccountFormToken(w, req, user);
  list.FeedURL = std::string(viewmodel::kSiteFeedURL);
  list.FeedTitle = server::Main.Config.View.Title;
  return list;
}

namespace {

// The front page as an anonymous visitor gets it: rendered once per thread for each of a
// few lists, and then sent as it stands. Null when the template fails (the ordinary
// rendering then reports it).
const std::string* AnonymousPage(const std::shared_ptr<const viewmodel::ListedPages>& listed,
                                 const std::shared_ptr<const viewmodel::ActiveTagList>& active) {
  // The lists are held, so that their addresses are not reused while they are keys.
  using Key = std::tuple<std::shared_ptr<const viewmodel::ListedPages>,
                         std::shared_ptr<const viewmodel::ActiveTagList>, std::string>;
  thread_local util::RecentValues<Key, std::string, 4> made;
  Key key{listed, active, server::Main.Config.View.Title};
  if (const std::string* page = made.Find(key)) return page;
  auto page = view::RenderText("index", viewmodel::PageList::AnonymousValue(listed, active));
  if (!page) return nullptr;
  return &made.Keep(std::move(key), std::move(page).value());
}

bool listIndex(std::string_view path, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (req.method != "GET") return false;
  // Only "/" and one-segment paths: the last "/" must fall inside the matched part.
  auto last_slash = req.path.rfind('/');
  if (last_slash == std::string::npos || last_slash >= path.size()) return false;
  if (auto words = req.FormValue("q")) return AnswerSearch(w, req, user, *words);

  model::PageQuery query;
  query.Category = req.FormValue("category").value_or("");
  query.Number = PageNumberOf(req);
  const bool favourites = user != nullptr && req.FormValue("favourites").value_or("") == "1";
  if (!favourites) {
    const auto listed = viewmodel::ListedPagesFor(query);
    if (user == nullptr && FormTokenOf(req).empty()) {
      const auto active = viewmodel::ActiveTagsNow();
      if (const std::string* page = AnonymousPage(listed, active)) {
        view::WriteRendered(w, req, 200, *page);
        return true;
      }
      view::Render(w, req, "index", 200, viewmodel::PageList::AnonymousValue(listed, active));
      return true;
    }
    viewmodel::PageList list = FrontPageFor(w, req, user);
    list.Fill(*listed);
    view::Render(w, req, "index", 200, list.ToValue());
    return true;
  }

  viewmodel::PageList list = FrontPageFor(w, req, user);
  list.Favourites = true;
  query.Category.clear();
  query.AnyTags = viewmodel::FavoriteTagsOf(user->ID)->ids;
  if (query.AnyTags.empty()) {
    viewmodel::ListedPages nothing;
    nothing.query = query;
    list.Fill(nothing);
  } else {
    list.Fill(*viewmodel::ListedPagesFor(query));
  }
  // The feed of these pages is the user's own, when this browser holds its address.
  list.FeedURL = list.FavouritesFeedURL;
  if (!list.FeedURL.empty())
    list.FeedTitle = "Pages of my favourite tags - " + server::Main.Config.View.Title;
  view::Render(w, req, "index", 200, list.ToValue());
  return true;
}

}  // namespace

void InitListController() { ListController.Function("/", listIndex); }

}  // namespace controllers
