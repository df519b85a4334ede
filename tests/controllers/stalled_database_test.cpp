// Signed-in requests while the database hangs: each is answered, as an anonymous
// visitor, within the database's time limits; visitors are signed in again as soon as
// the database answers, without a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "controllers/wikiauth.hpp"
#include "db/db.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/response/text.hpp"
#include "router/router.hpp"
#include "server/server.hpp"
#include "support/mariadb_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/requests.hpp"
#include "util/log.hpp"
#include "support/status_matchers.hpp"
#include "support/auth_guards.hpp"
#include "support/main_guard.hpp"

using testsupport::IsOk;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Signs alice in through a real session and a real database whose client gives up after
// kLimitSeconds. The route reports whether the router passed it a user, so the response body alone
// tells a signed-in visitor from an anonymous one.
class StalledDatabaseTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;  // Config and DB back as they were
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;
  void SetUp() override {
    util::log::ResetLimitsForTest();
    auto& mariadb = testsupport::MariaDBServer::Shared();
    ASSERT_THAT(mariadb.Truncate(), IsOk());
    db::Options options = mariadb.ClientOptions();
    // All three limits are needed: a paused server can hold up a new connection as well as a
    // statement on an existing one.
    options.connect_timeout = options.read_timeout = options.write_timeout = kLimitSeconds;
    server::Main.DB = db::Open(options).value();
    ASSERT_THAT(server::Main.DB->Exec("INSERT INTO `user` (id, role) VALUES ('alice', 'member')"), IsOk());
    router::auth::Register(std::make_shared<controllers::WikiAthenticator>());
    cookie_ = "Cookie: sessid=" + router::auth::OpenSession("wiki:alice")->ID + "\r\n";
    router_.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request&, router::auth::User* user) {
      router::response::Text(w, 200, user ? "signed in as " + user->ID : "anonymous");
      return true;
    });
  }
  // The server is shared, so it is resumed here too in case an ASSERT ended the test while it was
  // paused.
  void TearDown() override {
    testsupport::MariaDBServer::Shared().Resume();
  }

  std::string SignedInRequest() const {
    return testsupport::OneShot("GET", "/", cookie_);
  }

  static constexpr unsigned kLimitSeconds = 1;
  router::Router router_;
  std::string cookie_;
};

TEST_F(StalledDatabaseTest, SignedInRequestsAreAnsweredAsAnonymousWithinTheLimitAndRecover) {
  testsupport::TestServer server(router_.Handler());
  // Proves that the session works before the stall; otherwise "anonymous" later on would prove
  // nothing.
  ASSERT_EQ(testsupport::Fetch(server.port(), SignedInRequest())->body, "signed in as alice");

  auto& mariadb = testsupport::MariaDBServer::Shared();
  mariadb.Pause();
  ::testing::internal::CaptureStderr();
  constexpr int kClients = 16;
  constexpr auto kStall = 3s;
  std::atomic<int> anonymous{0}, other{0};
  std::atomic<long> slowest_ms{0};
  std::vector<std::thread> clients;
  // One common deadline for starting requests. A request begun just before it may end later, so
  // the clients can run a little past 3 s.
  const auto stall_ends = Clock::now() + kStall;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < stall_ends) {
        const auto start = Clock::now();
        auto response = testsupport::Fetch(server.port(), SignedInRequest());
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Raises the shared maximum without a lock. A failed exchange reloads seen: with 1100 ms
        // against a stored 900, another thread may store 1200 first, and then the loop ends and
        // keeps 1200.
        for (long seen = slowest_ms; ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
        }
        if (response && response->status == 200 && response->body == "anonymous") {
          ++anonymous;
        } else {
          ++other;
        }
      }
    });
  }
  // The database is resumed only after every client has finished, so no request counted above can
  // have met a working database.
  for (auto& client : clients) client.join();
  mariadb.Resume();
  // The log must stay captured during this wait, or the closing count would be missed.
  std::this_thread::sleep_for(1100ms);  // the count of the last second
  const auto log = testsupport::Lines(::testing::internal::GetCapturedStderr());

  EXPECT_EQ(other, 0);
  // Each client must get at least one anonymous answer on average, which fails if requests are
  // stuck for the whole stall.
  EXPECT_GE(anonymous, kClients);
  // One time limit (a read on a kept connection, or the handshake of a new one), plus a margin.
  EXPECT_LT(slowest_ms, kLimitSeconds * 1000 + 1000);
  // With 16 clients repeating failed lookups, connections given up on must not pile up.
  EXPECT_LE(server::Main.DB->Stats().most_open, 64u);

  // One lookup failure a second in full, each followed by the count of those left out.
  int full = 0, left_out = 0;
  for (const auto& line : log) {
    SCOPED_TRACE(line);
    if (line.find(" WikiAthenticator.Find: ") != std::string::npos) {
      ++full;
    } else {
      // Matches a 20-character prefix and then, for example, "... 1,234 more like this in the last
      // 1.0 s".
      static const std::regex count(R"(^.{20}\.\.\. [0-9,]+ more like this in the last 1\.[0-9] s$)");
      EXPECT_TRUE(std::regex_match(line, count));
      ++left_out;
    }
  }
  EXPECT_GE(full, 1);
  EXPECT_LE(full, 5) << "a stall of 3 s, and its end";
  EXPECT_GE(left_out, 1);
  // A count follows a full line, so there can never be more counts than full lines.
  EXPECT_LE(left_out, full);

  // The same server, cookie and database handle are used again, which shows that nothing had to be
  // reopened.
  auto after = testsupport::Fetch(server.port(), SignedInRequest());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "signed in as alice");
}

}  // namespace
