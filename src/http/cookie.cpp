/*
 * Joins a cookie's fields into one header value, unescaped, skipping unset attributes.
 */
#include "http/cookie.hpp"

namespace http {

std::string FormatSetCookie(const SetCookie& cookie) {
  std::string text = cookie.name + "=" + cookie.value;
  if (!cookie.path.empty()) text += "; Path=" + cookie.path;
  // This tests presence, not value, so 0 still yields "; Max-Age=0".
  if (cookie.max_age) text += "; Max-Age=" + std::to_string(*cookie.max_age);
  if (cookie.http_only) text += "; HttpOnly";
  if (!cookie.same_site.empty()) text += "; SameSite=" + cookie.same_site;
  if (cookie.secure) text += "; Secure";
  return text;
}

}  // namespace http
