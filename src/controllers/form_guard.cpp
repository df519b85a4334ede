/*
 * Hands out anti-forgery tokens and decides whether a form post or a script's request must be
 * refused. A page gets its token from PageFormToken, which reuses the browser's cookie or adds a
 * new one to the answer. The later request passes through Refusal, which looks at Sec-Fetch-Site,
 * then at Origin or Referer, and last compares the token sent with the one in the cookie. The code
 * here keeps no copy of a token, so the cookie is what a request is measured against.
 */
#include "controllers/form_guard.hpp"

#include <boost/url/parse.hpp>

#include "http/cookie.hpp"
#include "http/headers.hpp"
#include "util/ascii.hpp"
#include "util/random.hpp"

namespace controllers {
namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::int64_t kTokenLifetimeSeconds = 72 * 3600;

// Compares in time that depends on the length only, so that a guess learns nothing
// from how long the refusal took.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR keeps each differing bit, so one mismatch anywhere leaves the result nonzero to the end.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string DefaultPort(std::string_view scheme) {
  if (util::ascii::EqualsIgnoreCase(scheme, "https")) return "443";
  if (util::ascii::EqualsIgnoreCase(scheme, "http")) return "80";
  // With another scheme a missing port stays empty, and SameSite then matches when neither side
  // gives a port.
  return "";
}

}  // namespace

std::string NewFormToken() { return util::RandomHex(kTokenBytes); }

std::string FormTokenOf(const http::Request& req) {
  auto token = req.Cookie(kFormTokenName);
  // A cookie of the wrong shape counts as none: PageFormToken then replaces it, and Refusal
  // refuses the request.
  return token && util::IsRandomHex(*token, kTokenBytes) ? *token : std::string();
}

std::string FormTokenCookie(std::string_view token, bool secure) {
  return http::FormatSetCookie({.name = std::string(kFormTokenName),
                                .value = std::string(token),
                                .max_age = kTokenLifetimeSeconds,
                                .same_site = "Strict",
                                .secure = secure});
}

std::string PageFormToken(const http::Request& req, http::ResponseWriter& w, bool secure) {
  std::string token = FormTokenOf(req);
  if (token.empty()) {
    token = NewFormToken();
    // Added, not set, because one answer may carry several Set-Cookie headers.
    w.Header().Add("Set-Cookie", FormTokenCookie(token, secure));
  }
  return token;
}

bool SameSite(std::string_view url, std::string_view host) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  // An Origin of "null" is no absolute URI, so it ends here as a different site.
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return false;
  const std::string scheme(parsed->scheme());

  // The Host header: "name", "name:port" or "[v6]:port".
  std::string_view host_name = host, host_port;
  // A colon with a "]" after it belongs to an IPv6 address. "[::1]" therefore has no port, while
  // "[::1]:8080" splits into "[::1]" and "8080".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    host_name = host.substr(0, colon);
    host_port = host.substr(colon + 1);
  }
  if (!util::ascii::EqualsIgnoreCase(parsed->encoded_host(), host_name)) return false;
  std::string url_port = parsed->has_port() ? std::string(parsed->port()) : DefaultPort(scheme);
  std::string wanted_port = host_port.empty() ? DefaultPort(scheme) : std::string(host_port);
  return url_port == wanted_port;
}

namespace {

// The checks of FormRefusal and ScriptRefusal; `sender` names what was sent in the
// messages ("form" or "request"), `presented` is the token it carried.
std::optional<std::string> Refusal(const http::Request& req, std::string_view sender,
                                   std::string_view presented) {
  const std::string what(sender);
  if (auto fetch_site = req.header.Get("Sec-Fetch-Site");
      fetch_site && util::ascii::EqualsIgnoreCase(*fetch_site, "cross-site")) {
    return "the browser says the " + what + " came from another site";
  }
  const std::string_view host = req.header.Get("Host").value_or("");
  // Referer is read only when Origin is absent. With neither header, the token alone decides.
  if (auto origin = req.header.Get("Origin")) {
    if (!SameSite(*origin, host)) return "the " + what + " came from another site";
  } else if (auto referer = req.header.Get("Referer")) {
    if (!SameSite(*referer, host)) return "the " + what + " came from another site";
  }
  const std::string cookie = FormTokenOf(req);
  // The test for an empty cookie must stay: without it, a request with neither cookie nor token
  // would compare two empty strings and pass.
  if (cookie.empty() || !ConstantTimeEqual(cookie, presented)) {
    return "the " + what + "'s security token is missing or does not match; reload the page and try again";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FormRefusal(const http::Request& req) {
  return Refusal(req, "form", req.FormValue(kFormTokenName).value_or(""));
}

std::optional<std::string> ScriptRefusal(const http::Request& req) {
  return Refusal(req, "request", req.header.Get(kScriptTokenHeader).value_or(""));
}

}  // namespace controllers
