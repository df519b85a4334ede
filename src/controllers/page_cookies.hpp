#pragma once
// The cookies that rendered pages hand to the browser along with the visitor's account:
// the form token that the sign-out form repeats, and the session cookie set again once
// its session has been refreshed. Every page that shows the account area uses them.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "router/auth/user.hpp"

namespace controllers {

// As long as the session store keeps a session after its last refresh.
inline constexpr std::int64_t kSessionSeconds = 72 * 3600;

// The Set-Cookie value of the session cookie for `id`, kept `max_age` seconds (0 clears it).
std::string SessionCookie(std::string_view id, std::int64_t max_age);

// A new form token, handed to the browser with this answer.
std::string GiveFormToken(http::ResponseWriter& w);

// The form token of a page: the browser's own, or a new one given with this answer.
std::string PageFormToken(http::ResponseWriter& w, const http::Request& req);

// The token of a page that shows the account area, with the cookies that come with it: a
// signed-in visitor's token (a new one when the browser lost its own, so that the sign-out
// form works) and a refreshed session's cookie set again; for anyone else the browser's
// own token, if any.
std::string AccountFormToken(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user);

// For a signed-in visitor whose session was refreshed since its cookie was last set: the
// session cookie again, with the whole lifetime, so that a site used every day does not
// sign its visitors out 72 hours after they signed in.
void RenewSessionCookie(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user);

}  // namespace controllers
