#include "controllers/signincontroller.hpp"

#include <algorithm>
#include <chrono>

#include "controllers/answers.hpp"
#include "controllers/form_guard.hpp"
#include "controllers/page_cookies.hpp"
#include "controllers/wikiauth.hpp"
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

constexpr std::string_view kWrongCredentials = "Wrong user name or password.";
constexpr std::string_view kMissingCredentials = "Enter your wiki user name and password.";
constexpr std::string_view kUnavailable = "The wiki could not be reached, try again later.";
constexpr std::string_view kExpired = "The form had expired; please sign in again.";

// Each outcome is a kind of line of its own, so that a guesser's refusals do not hide
// the sign-ins of others.
constexpr std::string_view kSignedInLog = "Sign-in: signed in";
constexpr std::string_view kRefusedLog = "Sign-in: refused";
constexpr std::string_view kFailedLog = "Sign-in: failed";
constexpr std::string_view kHeldBackLog = "Sign-in: held back";
constexpr std::string_view kIncompleteLog = "Sign-in: incomplete";
constexpr std::string_view kExpiredLog = "Sign-in: form expired";
constexpr std::string_view kSignedOutLog = "Sign-out:";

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

// A name as the visitor typed it, for a log line: in quotes, escaped so that no name can
// end the line or forge a field.
std::string Quoted(std::string_view name) {
  std::string quoted = "\"";
  util::log::AppendEscaped(quoted, name, /*keep_non_ascii=*/true);
  return quoted + "\"";
}

// One line about a sign-in: the name as typed, the client's address, what happened.
void LogSignIn(std::string_view kind, std::string_view username, const std::string& address,
               std::string_view outcome) {
  std::string line = "Sign-in: " + Quoted(username) + " from " + address + " ";
  line.append(outcome);
  util::log::Limited(kind, line);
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
  form.FormToken = PageFormToken(w, req);
  RenewSessionCookie(w, req, user);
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
  if (auto refusal = CrossSiteRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refusal);
    return;
  }
  const std::string username = req.FormValue("username").value_or("");
  const std::string password = req.FormValue("password").value_or("");
  const std::string next = LocalPath(req.FormValue("next").value_or("/"));
  const std::string address = server::ClientAddress(req);
  // From a page of this site whose token went stale: the form again, with a token that
  // holds now and the name as typed.
  if (FormRefusal(req)) {
    LogSignIn(kExpiredLog, username, address,
              "refused: the form had expired (its token is missing or stale)");
    ShowFailure(w, req, 403, kExpired, username, next);
    return;
  }
  if (username.empty() || password.empty()) {
    LogSignIn(kIncompleteLog, username, address, "refused: no user name or no password");
    ShowFailure(w, req, 401, kMissingCredentials, username, next);
    return;
  }

  const std::string name_key = util::unicode::ToLower(username);
  const auto wait = std::max(AddressFailures().Wait(address), NameFailures().Wait(name_key));
  if (wait > wait.zero()) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    const auto minutes = (seconds + 59) / 60;
    LogSignIn(kHeldBackLog, username, address,
              "held back for " + std::to_string(seconds) + " s after too many refused sign-ins");
    w.Header().Set("Retry-After", std::to_string(seconds));
    ShowFailure(w, req, 429,
                "Too many failed sign-ins. Try again in " + std::to_string(minutes) +
                    (minutes == 1 ? " minute." : " minutes."),
                username, next);
    return;
  }

  router::auth::Authenticator* wiki = router::auth::FindAuthenticator("wiki");
  if (wiki == nullptr) {
    LogSignIn(kFailedLog, username, address, "failed: no wiki authenticator is registered");
    ShowFailure(w, req, 401, kUnavailable, username, next);
    return;
  }
  auto signed_in = wiki->Login(username, password);
  if (!signed_in.ok()) {
    // Only the wiki's refusal says anything about the password; a wiki or database that
    // fails is not the visitor's fault.
    const bool refused = signed_in.error().message.find("Error logging in: ") != std::string::npos;
    LogSignIn(refused ? kRefusedLog : kFailedLog, username, address,
              (refused ? "refused: " : "failed: ") + signed_in.error().message);
    if (refused) {
      AddressFailures().Fail(address);
      NameFailures().Fail(name_key);
    }
    ShowFailure(w, req, 401, refused ? kWrongCredentials : kUnavailable, username, next);
    return;
  }
  // The session names the user as later lookups find it: the row's id in full, which
  // may differ from the user's ID (a bot-password name is cut at its "@").
  std::string account = (*signed_in)->DataValue(std::string(WikiAthenticator::kAccountKey));
  if (account.empty()) account = (*signed_in)->ID;
  std::unique_ptr<router::auth::User> user = wiki->Find(account);
  if (!user) {
    LogSignIn(kFailedLog, username, address, "failed: signed in on the wiki but not found in the database");
    ShowFailure(w, req, 401, kUnavailable, username, next);
    return;
  }
  NameFailures().Reset(name_key);

  // A session ID that the browser brought along may have been planted by someone else.
  if (auto planted = req.Cookie(router::auth::SessionCookieName)) router::auth::CloseSession(*planted);
  auto session = router::auth::OpenSession(user->FullID());
  LogSignIn(kSignedInLog, username, address, "signed in as " + Quoted(user->ID));
  w.Header().Add("Set-Cookie", SessionCookie(session->ID, kSessionSeconds));
  GiveFormToken(w);
  SeeOther(w, next);
}

void SignOut(http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (auto refusal = FormRefusal(req)) {
    router::response::Text(w, 403, "Forbidden: " + *refusal);
    return;
  }
  util::log::Limited(kSignedOutLog,
                     "Sign-out: " + (user != nullptr ? Quoted(user->ID) : std::string("no user")) + " from " +
                         server::ClientAddress(req));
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
