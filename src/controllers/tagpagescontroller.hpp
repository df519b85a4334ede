#pragma once
// The pages of one tag, and readers' favourite tags.
//
//   GET /tags/<id>              the pages that carry the tag, newest first, ?page=N
//   POST /tags/<id>/favourite   "favourite=1" marks the tag as a favourite of the
//                               signed-in reader, "favourite=0" unmarks it
#include "router/router.hpp"

namespace controllers {

// Holds the function route at "/tags/"; mounted at "/" after the routes before it.
extern router::Router TagPagesController;

// Registers tag.tmpl when the site has it (else the pages answer 503) and adds the route.
void InitTagPagesController();

}  // namespace controllers
