#pragma once
// The archive's front page: GET for "/" and every other one-segment path.
#include "router/router.hpp"

namespace controllers {

// Holds the one function route at "/"; the program entry mounts it at "/".
extern router::Router ListController;

// Adds the route to ListController (start-up, after the templates are registered).
void InitListController();

}  // namespace controllers
