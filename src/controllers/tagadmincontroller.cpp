#include "controllers/tagadmincontroller.hpp"

#include "controllers/access.hpp"
#include "controllers/form_guard.hpp"
#include "router/response/text.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "view/renderer.hpp"
#include "viewmodel/tagadmin.hpp"

namespace controllers {

router::Router TagAdminController;

namespace {

constexpr std::string_view kPath = "/admin/tags";
constexpr std::string_view kPage = "tagadmin";

// Why the page's templates could not be registered; none once they were.
util::Status page_failure;

// Only admins get the page itself; others are told to sign in (401) or that the page
// is not theirs (403).
void ShowPage(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user) {
  if (page_failure) {
    util::log::Limited("Tag admin page:", "Tag admin page: " + page_failure->message);
    router::response::Text(w, 503, "The tag admin page is not available.");
    return;
  }
  viewmodel::TagAdmin page;
  page.Setup(user);
  page.IsAdmin = IsAdmin(user);
  page.FormToken = PageFormToken(req, w, server::Main.Config.Server.SecureCookies);
  // The page holds the visitor's token.
  w.Header().Set("Cache-Control", "no-store");
  const int refusal = AdminRefusalStatus(user);
  view::Render(w, req, kPage, refusal == 0 ? 200 : refusal, page.ToValue());
}

bool AdminRoute(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (util::unicode::ToLower(req.path) != kPath) return false;
  if (req.method == "GET" || req.method == "HEAD") {
    ShowPage(w, req, user);
  } else {
    w.Header().Set("Allow", "GET, HEAD");
    router::response::Text(w, 405, "Method Not Allowed");
  }
  return true;
}

}  // namespace

void InitTagAdminController() {
  page_failure = view::TryRegister(kPage, "base/default");
  TagAdminController.Function(std::string(kPath), AdminRoute);
}

}  // namespace controllers
