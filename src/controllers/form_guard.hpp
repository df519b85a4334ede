#pragma once
// Anti-forgery for forms and scripts. A form carries the value of the cookie "csrf" in
// its field "csrf", a script's request in its header "X-CSRF-Token" (double submit):
// another site can make a browser send us requests, but cannot read or set that cookie.
// Requests that a browser marks as coming from another site are refused whatever they
// carry.
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace controllers {

inline constexpr std::string_view kFormTokenName = "csrf";
inline constexpr std::string_view kScriptTokenHeader = "X-CSRF-Token";

// A new token: 128 random bits in hexadecimal.
std::string NewFormToken();

// The request's token cookie when it holds a token, else empty.
std::string FormTokenOf(const http::Request& req);

// The Set-Cookie value that hands `token` to the browser for every path of the site.
std::string FormTokenCookie(std::string_view token, bool secure);

// The token for a page that holds forms or a script that writes: the request's, or a
// new one that the answer hands to the browser.
std::string PageFormToken(const http::Request& req, http::ResponseWriter& w, bool secure);

// Why a post to a form must be refused, or none when it may go on: its Origin (or,
// without one, its Referer) names a site other than the request's Host, its
// Sec-Fetch-Site says "cross-site", or its "csrf" field does not equal the cookie's
// token. The form must have been parsed.
std::optional<std::string> FormRefusal(const http::Request& req);

// The same checks for a script's request, which carries the token in the header
// "X-CSRF-Token" instead of a form field.
std::optional<std::string> ScriptRefusal(const http::Request& req);

// True when `url` ("scheme://host[:port]..." of Origin or Referer) names the host and
// port of `host` (the Host header, "host[:port]"). A missing port is the scheme's own.
bool SameSite(std::string_view url, std::string_view host);

}  // namespace controllers
