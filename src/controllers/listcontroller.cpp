#include "controllers/listcontroller.hpp"

#include <memory>
#include <string>
#include <utility>

#include "controllers/form_guard.hpp"
#include "controllers/page_query.hpp"
#include "server/server.hpp"
#include "util/recent_values.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"
#include "viewmodel/pagelist.hpp"

namespace controllers {

router::Router ListController;

namespace {

// The front page as an anonymous visitor gets it, for a list that holds pages: rendered
// once per thread for each of a few lists, and then sent as it stands. Null when the
// template fails (the ordinary rendering then reports it).
const std::string* AnonymousPage(const std::shared_ptr<const viewmodel::ListedPages>& listed) {
  // The list is held, so that its address is not reused while it is a key.
  using Key = std::pair<std::shared_ptr<const viewmodel::ListedPages>, std::string>;
  thread_local util::RecentValues<Key, std::string, 4> made;
  Key key{listed, server::Main.Config.View.Title};
  if (const std::string* page = made.Find(key)) return page;
  auto page = view::RenderText("index", viewmodel::PageList::AnonymousValue(listed));
  if (!page) return nullptr;
  return &made.Keep(std::move(key), std::move(page).value());
}

bool listIndex(std::string_view path, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (req.method != "GET") return false;
  // Only "/" and one-segment paths: the last "/" must fall inside the matched part.
  auto last_slash = req.path.rfind('/');
  if (last_slash == std::string::npos || last_slash >= path.size()) return false;
  model::PageQuery query;
  query.Category = req.FormValue("category").value_or("");
  query.Number = PageNumberOf(req);
  const auto listed = viewmodel::ListedPagesFor(query);
  std::string form_token = FormTokenOf(req);
  if (user == nullptr && form_token.empty()) {
    // An empty list is rendered as the page always was; one with pages is kept rendered.
    if (listed->headers.size() > 0) {
      if (const std::string* page = AnonymousPage(listed)) {
        view::WriteRendered(w, req, 200, *page);
        return true;
      }
    }
    view::Render(w, req, "index", 200, viewmodel::PageList::AnonymousValue(listed));
    return true;
  }
  viewmodel::PageList list;
  list.Setup(user);
  list.Fill(*listed);
  list.FormToken = std::move(form_token);
  view::Render(w, req, "index", 200, list.ToValue());
  return true;
}

}  // namespace

void InitListController() { ListController.Function("/", listIndex); }

}  // namespace controllers
