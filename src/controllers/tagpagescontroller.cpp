#include "controllers/tagpagescontroller.hpp"

#include <memory>
#include <string>
#include <tuple>

#include "controllers/access.hpp"
#include "controllers/answers.hpp"
#include "controllers/form_guard.hpp"
#include "controllers/page_cookies.hpp"
#include "controllers/listcontroller.hpp"
#include "controllers/page_query.hpp"
#include "model/reader_tags.hpp"
#include "model/tag_table.hpp"
#include "router/response/text.hpp"
#include "server/server.hpp"
#include "util/form.hpp"
#include "util/log.hpp"
#include "util/recent_values.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"
#include "viewmodel/tagpage.hpp"

namespace controllers {

router::Router TagPagesController;

namespace {

using router::auth::User;

constexpr std::string_view kTagsPrefix = "/tags/";
constexpr std::string_view kLogKey = "Tag pages:";
util::Status template_failure;

void DatabaseDown(http::ResponseWriter& w, const util::Error& error) {
  util::log::Limited(kLogKey, std::string(kLogKey) + " " + error.message);
  router::response::Text(w, 503, "The archive cannot be read just now; try again in a moment.");
}

std::string TagPath(std::string_view id) { return std::string(kTagsPrefix) + std::string(id); }

viewmodel::TagPage TagPageFor(http::ResponseWriter& w, const http::Request& req, const User* user,
                              const model::Tag& tag, const viewmodel::ListedPages& listed) {
  viewmodel::TagPage page;
  static_cast<viewmodel::PageList&>(page) = FrontPageFor(w, req, user);
  page.setupBase(user, tag.Name);
  page.Tag = tag;
  page.FeedURL = "/feeds/tags/" + tag.ID + ".atom";
  page.FeedTitle = tag.Name + " - " + server::Main.Config.View.Title;
  page.Fill(listed);
  return page;
}

// The page of `tag` as an anonymous visitor gets it: rendered once per thread for each
// of a few lists, then sent as it stands. Null when the template fails (the ordinary
// rendering then reports it).
const std::string* AnonymousTagPage(http::ResponseWriter& w, const http::Request& req,
                                    const std::shared_ptr<const model::Tag>& tag,
                                    const std::shared_ptr<const viewmodel::ListedPages>& listed) {
  // What the page shows is held, so that no address is reused while it is a key.
  using Key = std::tuple<std::shared_ptr<const model::Tag>, std::shared_ptr<const viewmodel::ListedPages>,
                         std::shared_ptr<const viewmodel::ActiveTagList>, std::string>;
  thread_local util::RecentValues<Key, std::string, 8> made;
  Key key{tag, listed, viewmodel::ActiveTagsNow(), server::Main.Config.View.Title};
  if (const std::string* page = made.Find(key)) return page;
  auto page = view::RenderText("tag", TagPageFor(w, req, nullptr, *tag, *listed).ToValue());
  if (!page) return nullptr;
  return &made.Keep(std::move(key), std::move(page).value());
}

std::shared_ptr<const viewmodel::ListedPages> ListOf(const http::Request& req, const model::Tag& tag) {
  model::PageQuery query;
  query.Tag = tag.ID;
  query.Number = PageNumberOf(req);
  return viewmodel::ListedPagesFor(query);
}

// The tag's page; `status` and `error` for a refused mark.
bool ShowTag(http::ResponseWriter& w, http::Request& req, const User* user, const model::Tag& tag,
             int status = 200, std::string error = "") {
  viewmodel::TagPage page = TagPageFor(w, req, user, tag, *ListOf(req, tag));
  page.Error = std::move(error);
  page.CanFavourite = MayKeepFavourites(user);
  if (page.CanFavourite) {
    auto favourites = viewmodel::FavoriteTagsOf(user->ID);
    page.IsFavourite =
        std::find(favourites->ids.begin(), favourites->ids.end(), tag.ID) != favourites->ids.end();
    // The form needs the visitor's token, which this answer may hand out.
    page.FormToken = PageFormToken(w, req);
    w.Header().Set("Cache-Control", "no-store");
  }
  view::Render(w, req, "tag", status, page.ToValue());
  return true;
}

bool MarkFavourite(http::ResponseWriter& w, http::Request& req, const User* user, const model::Tag& tag) {
  if (auto refused = FormRefusal(req))
    return ShowTag(w, req, user, tag, 403, "The form could not be sent: " + *refused + ".");
  if (user == nullptr) {
    router::response::Text(
        w, 401, "Sign in to keep favourite tags: /auth/signin?next=" + util::QueryEscape(TagPath(tag.ID)));
    return true;
  }
  if (!MayKeepFavourites(user)) return ShowTag(w, req, user, tag, 403, "Your account is blocked.");
  const std::string wanted = req.FormValue("favourite").value_or("");
  if (wanted != "1" && wanted != "0")
    return ShowTag(w, req, user, tag, 400, "The form does not say what to do.");
  auto outcome = model::SetFavorite(user->ID, tag.ID, wanted == "1");
  if (!outcome) {
    util::log::Limited(kLogKey, std::string(kLogKey) + " " + outcome.error().message);
    return ShowTag(w, req, user, tag, 503,
                   "The favourite could not be saved just now; try again in a moment.");
  }
  switch (*outcome) {
    case model::FavoriteOutcome::kDone: SeeOther(w, TagPath(tag.ID)); return true;
    case model::FavoriteOutcome::kTooMany:
      return ShowTag(w, req, user, tag, 409,
                     "You have " + std::to_string(model::kMaxFavoriteTags) +
                         " favourite tags already: remove one first.");
    case model::FavoriteOutcome::kNoSuchTag: return false;
  }
  return false;
}

bool TagRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, User* user) {
  std::string_view rest = std::string_view(req.path).substr(kTagsPrefix.size());
  const auto slash = rest.find('/');
  const std::string_view id = rest.substr(0, slash);
  const std::string_view what = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  if (id.empty() || id.size() > 24 || (slash != std::string_view::npos && what != "favourite")) return false;
  if (template_failure) {
    util::log::Limited("Tag page template:", "Tag page template: " + template_failure->message);
    router::response::Text(w, 503, "This page is not available.");
    return true;
  }
  auto found = viewmodel::ShownTagFor(id);
  if (!found) {
    DatabaseDown(w, found.error());
    return true;
  }
  if (!*found) return false;
  const model::Tag& tag = **found;
  if (what.empty()) {
    if (req.method != "GET" && req.method != "HEAD") {
      MethodNotAllowed(w, "GET, HEAD");
      return true;
    }
    if (user == nullptr && FormTokenOf(req).empty()) {
      if (const std::string* page = AnonymousTagPage(w, req, *found, ListOf(req, tag))) {
        view::WriteRendered(w, req, 200, *page);
        return true;
      }
    }
    return ShowTag(w, req, user, tag);
  }
  if (req.method != "POST") {
    MethodNotAllowed(w, "POST");
    return true;
  }
  return MarkFavourite(w, req, user, tag);
}

}  // namespace

void InitTagPagesController() {
  template_failure = view::TryRegister("tag", "base/default");
  TagPagesController.Function(std::string(kTagsPrefix), TagRoutes);
}

}  // namespace controllers
