#pragma once
#include "router/route.hpp"

namespace router {

// The route kind that wraps one plain function.
class functionHandler : public Route {
 public:
  explicit functionHandler(FunctionHandlerFunc function) : function_(std::move(function)) {}
  bool Handle(std::string_view path, http::ResponseWriter& w, http::Request& req,
              auth::User* user) override {
    return function_(path, w, req, user);
  }

 private:
  FunctionHandlerFunc function_;
};

}  // namespace router
