/*
 * Builds the cookies that go out with pages showing the account area. For a signed-in visitor,
 * AccountFormToken first renews the session cookie where due and then returns the browser's form
 * token or a new one. Both cookies are added as headers, so these calls belong before the answer
 * is written.
 */
#include "controllers/page_cookies.hpp"

#include "controllers/form_guard.hpp"
#include "http/cookie.hpp"
#include "router/auth/session.hpp"
#include "server/server.hpp"

namespace controllers {

std::string SessionCookie(std::string_view id, std::int64_t max_age) {
  return http::FormatSetCookie({.name = router::auth::SessionCookieName,
                                .value = std::string(id),
                                .max_age = max_age,
                                .secure = server::Main.Config.Server.SecureCookies});
}

std::string GiveFormToken(http::ResponseWriter& w) {
  std::string token = NewFormToken();
  w.Header().Add("Set-Cookie", FormTokenCookie(token, server::Main.Config.Server.SecureCookies));
  return token;
}

std::string PageFormToken(http::ResponseWriter& w, const http::Request& req) {
  std::string token = FormTokenOf(req);
  return token.empty() ? GiveFormToken(w) : token;
}

std::string AccountFormToken(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user) {
  // Without a user no cookie is set and the token may be empty; listIndex sends its shared
  // anonymous page to such visitors.
  if (user == nullptr) return FormTokenOf(req);
  RenewSessionCookie(w, req, user);
  return PageFormToken(w, req);
}

void RenewSessionCookie(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user) {
  if (user == nullptr) return;
  auto id = req.CookieView(router::auth::SessionCookieName);
  // The id stays the same; only the cookie's lifetime starts again.
  if (id && router::auth::TakeCookieRenewal(*id))
    w.Header().Add("Set-Cookie", SessionCookie(*id, kSessionSeconds));
}

}  // namespace controllers
