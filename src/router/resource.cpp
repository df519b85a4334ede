/*
 * Turns a request under a prefix into a call of the matching record function or an error answer.
 * Handle cuts the ID from the path, then checks its form, the method and the sign-in before it
 * dispatches. It returns true on every way out, so the router tries no later route.
 */
#include "router/resource.hpp"

#include "router/response/text.hpp"
#include "router/router.hpp"

namespace router {

Resource::Resource(ResourceFunc list, ResourceFunc create, ResourceIDFunc get,
                   ResourceIDFunc update, ResourceIDFunc del)
    : list_(std::move(list)),
      create_(std::move(create)),
      get_(std::move(get)),
      update_(std::move(update)),
      delete_(std::move(del)) {}

bool Resource::Handle(std::string_view path, http::ResponseWriter& w, http::Request& req,
                      auth::User* user) {
  // With path "/users" and req.path "/users/42" this leaves "/42", then "42"; std::min keeps
  // substr from throwing when the path is shorter.
  std::string_view id = std::string_view(req.path).substr(std::min(path.size(), req.path.size()));
  if (!id.empty() && id.front() == '/') id.remove_prefix(1);
  if (id.find('/') != std::string_view::npos) {
    response::Text(w, 400, "Invalid ID: " + std::string(id));
    return true;
  }

  const std::string& method = req.method;
  const bool is_write = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (method != "GET" && !is_write) return true;  // handled, nothing written
  // Runs before the dispatch, so a function gets a null user only where its flag is false.
  if (user == nullptr && (method == "GET" ? PrivateRead : PrivateWrite)) {
    response::Text(w, 401, "Not logged in");
    return true;
  }

  if (method == "GET") {
    if (id.empty()) {
      list_(w, req, user);
    } else {
      get_(w, req, id, user);
    }
  } else if (method == "POST") {
    if (id.empty()) {
      create_(w, req, user);
    } else {
      response::Text(w, 400, "ID not allowed in POST");
    }
  } else if (method == "DELETE") {
    // The ID can be empty here and in the update below; only GET and POST test for it.
    delete_(w, req, id, user);
  } else {
    update_(w, req, id, user);
  }
  return true;
}

std::shared_ptr<Resource> NewResource(ResourceFunc list, ResourceFunc create, ResourceIDFunc get,
                                      ResourceIDFunc update, ResourceIDFunc del) {
  return std::make_shared<Resource>(std::move(list), std::move(create), std::move(get),
                                    std::move(update), std::move(del));
}

void Router::Resource(std::string mount, ResourceFunc list, ResourceFunc create,
                      ResourceIDFunc get, ResourceIDFunc update, ResourceIDFunc del) {
  Route(std::move(mount), NewResource(std::move(list), std::move(create), std::move(get),
                                      std::move(update), std::move(del)));
}

}  // namespace router
