#include "controllers/listcontroller.hpp"

#include "controllers/form_guard.hpp"
#include "controllers/page_cookies.hpp"
#include "view/renderer.hpp"
#include "viewmodel/pagelist.hpp"

namespace controllers {

router::Router ListController;

namespace {

bool listIndex(std::string_view path, http::ResponseWriter& w, http::Request& req,
               router::auth::User* user) {
  if (req.method != "GET") return false;
  // Only "/" and one-segment paths: the last "/" must fall inside the matched part.
  auto last_slash = req.path.rfind('/');
  if (last_slash == std::string::npos || last_slash >= path.size()) return false;
  std::string form_token = FormTokenOf(req);
  if (user == nullptr && form_token.empty()) {
    view::Render(w, req, "index", 200, viewmodel::PageList::AnonymousValue());
    return true;
  }
  viewmodel::PageList list;
  list.Setup(user);
  // A signed-in visitor needs a token for the sign-out form, also when the browser lost
  // its token cookie (the two cookies expire on their own).
  list.FormToken = form_token.empty() ? GiveFormToken(w) : std::move(form_token);
  RenewSessionCookie(w, req, user);
  view::Render(w, req, "index", 200, list.ToValue());
  return true;
}

}  // namespace

void InitListController() { ListController.Function("/", listIndex); }

}  // namespace controllers
