#pragma once
// Atom feeds of the newest pages, and the token in the address of a reader's own feed.
//
//   GET /feeds/site.atom               the whole archive
//   GET /feeds/tags/<id>.atom          the pages that carry one tag
//   GET /feeds/favourites/<token>.atom the pages that carry any favourite tag of the
//                                      reader whose token it is
//   POST /account/feed-token           a new token for the signed-in reader (the old
//                                      address stops working), kept in the reader's
//                                      browser as the cookie "feedtoken"
#include <string>

#include "http/request.hpp"
#include "router/auth/user.hpp"
#include "router/router.hpp"

namespace controllers {

inline constexpr std::string_view kFeedTokenCookie = "feedtoken";

// Holds the function routes at "/feeds/" and "/account/"; mounted at "/" after the
// routes before it.
extern router::Router FeedsController;

void InitFeedsController();

// The address of `user`'s feed of favourite tags when this browser holds its token and
// the token is still theirs; else empty.
std::string FavouritesFeedURLFor(const http::Request& req, const router::auth::User& user);

}  // namespace controllers
