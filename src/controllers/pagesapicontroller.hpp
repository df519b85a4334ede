#pragma once
// The archive's pages as JSON, read-only, on a resource route at /api/pages:
//
//   GET /api/pages?page=N&category=C&tag=ID&q=words   an array of page headers
//   GET /api/pages/<id>                               one header with "tags" and "body"
//
// Every write answers 405 with "Allow: GET".
#include <string_view>

#include "router/router.hpp"

namespace controllers {

inline constexpr std::string_view kPagesAPIPath = "/api/pages";

// Holds the resource route; mounted at "/" after the routes before it.
extern router::Router PagesAPIController;

void InitPagesAPIController();

}  // namespace controllers
