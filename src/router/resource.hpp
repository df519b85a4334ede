#pragma once
// A collection of records in the REST shape under one prefix: the method and the
// presence of a record ID choose list, create, get, update or delete.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "router/route.hpp"

namespace router {

using ResourceFunc = std::function<void(http::ResponseWriter&, http::Request&, auth::User*)>;
using ResourceIDFunc =
    std::function<void(http::ResponseWriter&, http::Request&, std::string_view id, auth::User*)>;

class Resource : public Route {
 public:
  Resource(ResourceFunc list, ResourceFunc create, ResourceIDFunc get, ResourceIDFunc update,
           ResourceIDFunc del);

  bool Handle(std::string_view path, http::ResponseWriter& w, http::Request& req,
              auth::User* user) override;

  bool PrivateRead = false;   // a GET needs a user
  bool PrivateWrite = false;  // POST, PUT, PATCH and DELETE need a user

 private:
  ResourceFunc list_;
  ResourceFunc create_;
  ResourceIDFunc get_;
  ResourceIDFunc update_;
  ResourceIDFunc delete_;
};

// Makes a resource and hands it back, so that a caller can set PrivateRead or
// PrivateWrite before registering it with Router::Route.
std::shared_ptr<Resource> NewResource(ResourceFunc list, ResourceFunc create, ResourceIDFunc get,
                                      ResourceIDFunc update, ResourceIDFunc del);

}  // namespace router
