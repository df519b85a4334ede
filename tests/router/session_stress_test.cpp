// The session store under concurrent use: threads open and close sessions while HTTP
// requests through a Router resolve them, sign out through them and refresh them. Run
// under ThreadSanitizer (scripts/test-sanitizers.sh thread) this shows the locking;
// in any build it shows that every request gets a sound answer. Bounded in count.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "router/auth/handler.hpp"
#include "router/auth/list.hpp"
#include "router/auth/user.hpp"
#include "router/auth/session.hpp"
#include "router/response/text.hpp"
#include "router/router.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/auth_guards.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kUsers = 8;
constexpr int kOpeners = 4;
constexpr int kOpensPerThread = 400;
constexpr int kClients = 4;
constexpr int kRequestsPerClient = 300;
constexpr int kLookupThreads = 2;
constexpr int kLookupsPerThread = 4000;

// Session IDs handed out so far; threads pick from it at random, so some IDs they pick
// are closed by then and some are closed while a request uses them.
class IdPool {
 public:
  void Add(std::string id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(std::move(id));
  }
  std::string Pick(std::mt19937& random) {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) return "none-yet";
    return ids_[std::uniform_int_distribution<std::size_t>(0, ids_.size() - 1)(random)];
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;
};

// Knows the users u0 .. u7 and keeps no state, so that any number of requests may ask
// it at once.
class StatelessAuthenticator : public router::auth::Authenticator {
 public:
  std::unique_ptr<router::auth::User> Find(std::string_view username) override {
    if (username.size() != 2 || username[0] != 'u' || username[1] < '0' || username[1] >= '0' + kUsers) {
      return nullptr;
    }
    return router::auth::NewUser(*this, std::string(username), "member");
  }
  std::string ID() const override { return "fake"; }
  util::Result<std::unique_ptr<router::auth::User>> Login(std::string_view, std::string_view) override {
    return util::MakeError("not supported");
  }
  std::string Name() const override { return "Fake"; }
  util::Result<std::unique_ptr<router::auth::User>> Register(std::string_view, std::string_view,
                                                             const router::auth::UserData&) override {
    return util::MakeError("not supported");
  }
};

class SessionStressTest : public ::testing::Test {
 protected:
  void SetUp() override { router::auth::Register(std::make_shared<StatelessAuthenticator>()); }

  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;
  // Every other reading of the clock lies two hours later, so lookups keep finding
  // sessions due for a refresh (an exclusive write of Time) next to ones that are not.
  testsupport::SessionClockGuard clock_{
      [base = router::auth::Clock::now(), tick = std::make_shared<std::atomic<unsigned>>(0)] {
        return base + (tick->fetch_add(1, std::memory_order_relaxed) % 2 == 0 ? 0h : 2h);
      }};
};

TEST_F(SessionStressTest, OpenCloseAndResolveFromManyThreads) {
  router::Router router;
  // "/logout" signs the user out, so the router closes the session after the answer.
  router.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request& req,
                          router::auth::User* user) {
    if (user && req.path == "/logout") user->Logout();
    router::response::Text(w, 200, "user=" + (user ? user->ID : std::string("none")));
    return true;
  });
  testsupport::TestServer server(router.Handler());
  IdPool pool;
  std::atomic<int> bad_answers{0}, signed_in_answers{0}, wrong_users{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < kOpeners; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kOpensPerThread; ++i) {
        auto session = router::auth::OpenSession("fake:u" + std::to_string(i % kUsers));
        pool.Add(session->ID);
        if (i % 3 == 0) router::auth::CloseSession(pool.Pick(random));
      }
    });
  }
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      testsupport::RawClient client(server.port());
      for (int i = 0; i < kRequestsPerClient; ++i) {
        std::string target = i % 5 == 0 ? "/logout" : "/page";
        auto response = client.RoundTrip("GET " + target + " HTTP/1.1\r\nHost: x\r\nCookie: sessid=" +
                                         pool.Pick(random) + "\r\n\r\n");
        if (!response || response->status != 200 || !response->body.starts_with("user=")) {
          ++bad_answers;
          return;  // the connection is no good any more
        }
        if (response->body != "user=none") {
          ++signed_in_answers;
          if (response->body.size() < 7 || response->body[5] != 'u') ++wrong_users;
        }
      }
    });
  }
  for (int t = 0; t < kLookupThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(200 + t);
      for (int i = 0; i < kLookupsPerThread; ++i) {
        std::string id = pool.Pick(random);
        if (auto session = router::auth::FindSession(id)) {
          if (session->ID != id || !session->UserID.starts_with("fake:u")) ++wrong_users;
          (void)router::auth::SessionTime(*session);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(bad_answers.load(), 0);
  EXPECT_EQ(wrong_users.load(), 0);
  EXPECT_GT(signed_in_answers.load(), 0) << "no request ever found its session";
  // Closing a session twice, or one never stored, stays harmless afterwards.
  auto last = router::auth::OpenSession("fake:u0");
  router::auth::CloseSession(last->ID);
  router::auth::CloseSession(last->ID);
  EXPECT_EQ(router::auth::FindSession(last->ID), nullptr);
}

}  // namespace
