#pragma once
// The archive's pages from the browser: reading a page, its history and its revisions,
// one author's list, and the forms that write a page, edit it and restore a revision.
//
//   GET /pages/new, POST /pages/new                 the form for a new page
//   GET /pages/<id>                                 the page
//   GET /pages/<id>/edit, POST /pages/<id>/edit     the form for a new revision
//   GET /pages/<id>/history                         the revisions, newest first
//   GET /pages/<id>/revisions/<n>                   one revision
//   POST /pages/<id>/restore                        revision "revision" as a new one
//   POST /pages/preview                             "body" rendered, as JSON {"html": ...}
//   GET /users/<name>                               the pages by <name>, ?page=N
#include "router/router.hpp"

namespace controllers {

// Holds the function routes at "/pages/" and "/users/"; the program entry mounts it at
// "/" after the specified routes.
extern router::Router PagesController;

// Registers the templates that the site has (a page whose templates are missing answers
// 503) and adds the routes to PagesController.
void InitPagesController();

}  // namespace controllers
