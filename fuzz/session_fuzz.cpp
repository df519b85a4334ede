// Cookies and sessions over the whole request path: the request target's loopback
// exchange against a server whose session store holds sessions and whose authenticator
// knows users, so that every "sessid" cookie runs the session and user lookups. The
// route checks, inside the server, what the cookie parser gave and the user the
// router found: a user exactly when the cookie names an open session of a known user,
// and a cookie value that the request's Cookie header really holds. "/logout" signs
// the user out, which closes the session; the sessions are stored again before each
// input, so every input starts from the same store.
#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "loopback_exchange.hpp"
#include "router/auth/handler.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/auth/user.hpp"
#include "router/router.hpp"

namespace {

using namespace std::chrono_literals;
using router::auth::Session;

class KnownUsers final : public router::auth::Authenticator {
 public:
  std::unique_ptr<router::auth::User> Find(std::string_view username) override {
    if (username != "alice" && username != "bob:x") return nullptr;
    return router::auth::NewUser(*this, std::string(username), "member", {{"role", "member"}});
  }
  std::string ID() const override { return "fuzz"; }
  util::Result<std::unique_ptr<router::auth::User>> Login(std::string_view, std::string_view) override {
    return util::MakeError("not supported");
  }
  std::string Name() const override { return "Fuzz"; }
  util::Result<std::unique_ptr<router::auth::User>> Register(std::string_view, std::string_view,
                                                             const router::auth::UserData&) override {
    return util::MakeError("not supported");
  }
};

struct StoredSession {
  const char* id;
  const char* user;   // the full user ID
  const char* found;  // the user ID a lookup gives, or null for none
  std::chrono::hours age;
};

// Fixed IDs, so that the dictionary and the seeds can name them.
constexpr StoredSession kSessions[] = {
    {"0123456789abcdef0123456789abcdef", "fuzz:alice", "alice", 0h},
    {"fedcba9876543210fedcba9876543210", "fuzz:bob:x", "bob:x", 2h},  // refreshed when found
    {"00000000000000000000000000000000", "fuzz:ghost", nullptr, 0h},   // no such user
    {"11111111111111111111111111111111", "other:alice", nullptr, 0h},  // no such authenticator
    {"22222222222222222222222222222222", "fuzz:alice", nullptr, 73h},  // expired
    {"a", "fuzz:alice", "alice", 0h},
};

// Sessions closed by a sign-out during the current input; a later request of the same
// input (pipelined) finds no user in them.
std::mutex closed_mutex;
std::set<std::string> closed;

void StoreSessions() {
  {
    std::lock_guard lock(closed_mutex);
    closed.clear();
  }
  const auto now = router::auth::Clock::now();
  for (const auto& stored : kSessions) {
    auto session = std::make_shared<Session>();
    session->ID = stored.id;
    session->UserID = stored.user;
    session->Time = now - stored.age;
    router::auth::StoreSessionForTest(std::move(session));
  }
}

// The user ID the router must have found for this cookie value.
const char* Expected(const std::optional<std::string>& cookie) {
  if (!cookie) return nullptr;
  {
    std::lock_guard lock(closed_mutex);
    if (closed.contains(*cookie)) return nullptr;
  }
  for (const auto& stored : kSessions) {
    if (*cookie == stored.id) return stored.found;
  }
  return nullptr;
}

bool Check(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  const std::optional<std::string> cookie = req.Cookie(router::auth::SessionCookieName);
  std::string cookies;
  for (std::string_view line : req.header.Values("Cookie")) cookies.append(line).append("\n");
  if (cookie) {
    FUZZ_CHECK(cookie->find(';') == std::string::npos, *cookie);
    FUZZ_CHECK(cookies.find(*cookie) != std::string::npos, cookies);
    FUZZ_CHECK(cookies.find(router::auth::SessionCookieName) != std::string::npos, cookies);
  }
  const char* expected = Expected(cookie);
  FUZZ_CHECK((user != nullptr) == (expected != nullptr), cookies);
  if (user != nullptr) {
    FUZZ_CHECK(user->ID == expected, user->ID);
    FUZZ_CHECK(user->Data.at("role") == "member", user->ID);
    w.Header().Set("X-Echo-User", user->FullID());
    if (req.path == "/logout") {
      user->Logout();
      std::lock_guard lock(closed_mutex);
      closed.insert(*cookie);
    }
  }
  if (cookie) w.Header().Set("X-Echo-Cookie", *cookie);
  w.Write(user ? "signed in" : "anonymous");
  return true;
}

struct Fixture {
  router::Router router;
  std::unique_ptr<http::Server> server;
  std::uint16_t port = 0;

  Fixture() {
    router::auth::Register(std::make_shared<KnownUsers>());
    router.Function("/", Check);
    http::ServerOptions options;
    options.read_timeout = 1s;
    options.write_timeout = 1s;
    options.idle_timeout = 1s;
    server = std::make_unique<http::Server>("127.0.0.1:0", router.Handler(), options);
    port = fuzz::ServeUntilExit(*server);
  }
};

Fixture& Instance() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Instance();
  StoreSessions();
  const std::string_view input = fuzz::AsText(data, size);
  std::string output;
  if (!fuzz::Exchange(fixture.port, input, output)) fuzz::Fail("no answer and no close in time", input);
  fuzz::CheckResponses(input, output);
  return 0;
}
