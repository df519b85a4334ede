#pragma once
// The tag admin page at /admin/tags: a page whose script (/ui/tagadmin.js) lists, adds,
// renames, retypes, disables and deletes tags through the tag API.
#include "router/router.hpp"

namespace controllers {

// Holds the one function route at "/admin/tags"; the program entry mounts it at "/".
extern router::Router TagAdminController;

// Registers the page's templates when the site has them (a failure is kept for the
// page's answers, not reported now) and adds the route to TagAdminController.
void InitTagAdminController();

}  // namespace controllers
