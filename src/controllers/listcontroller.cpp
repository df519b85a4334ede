#include "controllers/listcontroller.hpp"

#include "controllers/form_guard.hpp"
#include "controllers/page_query.hpp"
#include "view/renderer.hpp"
#include "viewmodel/page_cache.hpp"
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
  model::PageQuery query;
  query.Category = req.FormValue("category").value_or("");
  query.Number = PageNumberOf(req);
  const auto listed = viewmodel::ListedPagesFor(query);
  std::string form_token = FormTokenOf(req);
  if (user == nullptr && form_token.empty()) {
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
