#pragma once
// The interface of every route kind.
#include <functional>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "router/auth/user.hpp"

namespace router {

class Route {
 public:
  virtual ~Route() = default;
  // `path` is the part of the request path that matched the prefix, in the request's
  // own letter case; `user` is the signed-in user or null. Returns true when the route
  // has answered; a route that declines writes nothing.
  virtual bool Handle(std::string_view path, http::ResponseWriter& w, http::Request& req,
                      auth::User* user) = 0;
};

using FunctionHandlerFunc =
    std::function<bool(std::string_view path, http::ResponseWriter& w, http::Request& req,
                       auth::User* user)>;

}  // namespace router
