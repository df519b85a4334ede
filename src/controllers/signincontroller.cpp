#include "controllers/signincontroller.hpp"

#include <algorithm>
#include <chrono>

#include "controllers/answers.hpp"
#include "controllers/form_guard.hpp"
#include "http/cookie.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/response/text.hpp"
#include "server/server.hpp"
#include "util/failure_limiter.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"
#include "view/renderer.hpp"
#include "viewmodel/signin.hpp"

namespace controllers {

router::Router SignInController;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSignInPath = "/auth/signin";
constexpr std::string_view kSignOutPath = "/auth/signout";
constexpr std::string_view kPage = "signin";
// As long as the session store keeps a session.
constexpr std::int64_t kSessionSeconds = 72 * 3600;

constexpr std::string_view kWrongCredentials = "Wrong user name or password.";
constexpr std::string_view kMissingCredentials = "Enter your wiki user name and password.";
constexpr std::string_view kUnavailable = "The wiki could not be reached, try again later.";

// Why the sign-in page's templates could not be registered; none once they were.
util::Status page_failure;

// Five failed sign-ins within 15 minutes hold the address, or the name, back until the
// oldest of them is 15 minutes old.
util::FailureLimiter& AddressFailures() {
  static util::FailureLimiter limiter({});
  return limiter;
}
util::FailureLimiter& NameFailures() {
  static util::FailureLimiter limiter({});
  return limiter;
}

// `next` when it is a path of this site, else "/". Browsers read "//host" and "/\host"
// as another site, and drop tabs and line breaks from addresses before they read them.
std::string LocalPath(std::string_view next) {
  if (next.empty() || next[0] != '/') return "/";
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  bool clean = std::none_of(next.begin(), next.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '\\';
  });
  return clean ? std::string(next) : "/";
}

std::string SessionCookie(std::string_view id, std::int64_t max_age) {
  return http::FormatSetCookie({.name = router::auth::SessionCookieName,
                                .value = std::string(id),
                                .max_age = max_age,
                                .secure = server::Main.Config.Server.SecureCookies});
}

// The sign-in page with `form`'s values. A browser without a token gets one here.
void ShowPage(http::ResponseWriter& w, const http::Request& req, const router::auth::User* user,
              int status, viewmodel::SignIn form) {
  if (page_failure) {
    util::log::Limited("Sign-in page:", "Sign-in page: " + page_failure->message);
    router::response::Text(w, 503, "The sign-in page is not available.");
    return;
  }
  form.Setup(user);
  form.FormToken = PageFormToken(req, w, server::Main.Config.Server.SecureCookies);
  // The page holds the visitor's token.
  w.Header().Set("Cache-Control", "no-store");
  view::Render(w, req, kPage, status, form.ToValue());
}

void ShowFailure(http::ResponseWriter& w, const http::Request& req, int status, std::string_view message,
                 std::string username, std::string next) {
  viewmodel::SignIn form;
  form.Username = std::move(username);
  form.Next = std::move(next);
  form.Error = std::string(message);
  ShowPage(w, req, nullptr, status, std::move(form));
}

void SignIn(http::ResponseWriter& w, http::Request& req) {
  if (auto refusal = FormRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refusal);
    return;
  }
  const std::string username = req.FormValue("username").value_or("");
  const std::string password = req.FormValue("password").value_or("");
  const std::string next = LocalPath(req.FormValue("next").value_or("/"));
  if (username.empty() || password.empty()) {
    ShowFailure(w, req, 401, kMissingCredentials, username, next);
    return;
  }

  const std::string address = server::ClientAddress(req);
  const std::string name_key = util::unicode::ToLower(username);
  const auto wait = std::max(AddressFailures().Wait(address), NameFailures().Wait(name_key));
  if (wait > wait.zero()) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    const auto minutes = (seconds + 59) / 60;
    w.Header().Set("Retry-After", std::to_string(seconds));
    ShowFailure(w, req, 429,
                "Too many failed sign-ins. Try again in " + std::to_string(minutes) +
                    (minutes == 1 ? " minute." : " minutes."),
                username, next);
    return;
  }

  router::auth::Authenticator* wiki = router::auth::FindAuthenticator("wiki");
  if (wiki == nullptr) {
    util::log::Limited("Sign-in:", "Sign-in: no wiki authenticator is registered");
    ShowFailure(w, req, 401, kUnavailable, username, next);
    return;
  }
  auto signed_in = wiki->Login(username, password);
  if (!signed_in.ok()) {
    util::log::Limited("Sign-in:", "Sign-in: " + signed_in.error().message);
    // Only the wiki's refusal says anything about the password; a wiki or database that
    // fails is not the visitor's fault.
    const bool refused = signed_in.error().message.find("Error logging in: ") != std::string::npos;
    if (refused) {
      AddressFailures().Fail(address);
      NameFailures().Fail(name_key);
    }
    ShowFailure(w, req, 401, refused ? kWrongCredentials : kUnavailable, username, next);
    return;
  }
  // The session names the user as later lookups find it: the stored row's id, which may
  // differ from what Login gives (a bot-password name is cut at its "@").
  std::unique_ptr<router::auth::User> user = wiki->Find(username);
  if (!user) {
    util::log::Limited("Sign-in:", "Sign-in: the user signed in on the wiki but cannot be found in the database");
    ShowFailure(w, req, 401, kUnavailable, username, next);
    return;
  }
  NameFailures().Reset(name_key);

  // A session ID that the browser brought along may have been planted by someone else.
  if (auto planted = req.Cookie(router::auth::SessionCookieName)) router::auth::CloseSession(*planted);
  auto session = router::auth::OpenSession(user->FullID());
  w.Header().Add("Set-Cookie", SessionCookie(session->ID, kSessionSeconds));
  w.Header().Add("Set-Cookie", FormTokenCookie(NewFormToken(), server::Main.Config.Server.SecureCookies));
  SeeOther(w, next);
}

void SignOut(http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (auto refusal = FormRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refusal);
    return;
  }
  // The router closes the session of a user who signed out; a session whose user cannot
  // be looked up now is closed here.
  if (user != nullptr) {
    user->Logout();
  } else if (auto cookie = req.Cookie(router::auth::SessionCookieName)) {
    router::auth::CloseSession(*cookie);
  }
  w.Header().Add("Set-Cookie", SessionCookie("", 0));
  SeeOther(w, "/");
}

bool AuthRoutes(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  const std::string path = util::unicode::ToLower(req.path);
  if (path == kSignInPath) {
    if (req.method == "GET" || req.method == "HEAD") {
      viewmodel::SignIn form;
      form.Next = LocalPath(req.FormValue("next").value_or("/"));
      ShowPage(w, req, user, 200, std::move(form));
    } else if (req.method == "POST") {
      SignIn(w, req);
    } else {
      MethodNotAllowed(w, "GET, HEAD, POST");
    }
    return true;
  }
  if (path == kSignOutPath) {
    if (req.method == "POST") {
      SignOut(w, req, user);
    } else {
      MethodNotAllowed(w, "POST");
    }
    return true;
  }
  return false;
}

}  // namespace

void InitSignInController() {
  page_failure = view::TryRegister(kPage, "base/default");
  SignInController.Function("/auth/", AuthRoutes);
}

}  // namespace controllers
