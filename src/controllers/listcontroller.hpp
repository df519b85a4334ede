#pragma once
// The archive's front page: GET for "/" and every other one-segment path. With
// "?favourites=1" a signed-in user sees the pages of their favourite tags; with "?q=" it
// is a search (searchcontroller).
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "router/router.hpp"
#include "viewmodel/pagelist.hpp"

namespace controllers {

// Holds the one function route at "/"; the program entry mounts it at "/".
extern router::Router ListController;

// Adds the route to ListController (start-up, after the templates are registered).
void InitListController();

// The front page's model for `user` without its list of pages: the base, the active
// and favourite tags, the form token and the feeds. Marks the answer on `w` as not to
// be stored when it will show the address of the user's own feed.
viewmodel::PageList FrontPageFor(http::ResponseWriter& w, const http::Request& req,
                                 const router::auth::User* user);

}  // namespace controllers
