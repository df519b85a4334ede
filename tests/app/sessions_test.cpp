// Sessions kept in the database, across processes: the built program serves, and this
// test process is a second instance on the same database (it opens and closes sessions
// through the same store the program uses); one test runs two instances of the program
// and signs in and out through their pages.
#include <atomic>
#include <thread>

#include "app/app_fixture.hpp"
#include "app/signin_site.hpp"
#include "db/db.hpp"
#include "router/auth/session.hpp"
#include "server/session_table.hpp"
#include "support/mariadb_server.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "wiki/fake_wiki.hpp"
#include "support/status_matchers.hpp"
#include "support/auth_guards.hpp"

using testsupport::IsOk;

namespace apptest {
namespace {

using namespace std::chrono_literals;
using router::auth::Clock;

constexpr auto kRecheck = 1s;

class SessionsAcrossProcessesTest : public AppFixture {
 protected:
  testsupport::SessionStoreGuard sessions_;  // no backend left behind
  void SetUp() override {
    AppFixture::SetUp();
    CopySampleSite();
  }

  // This process's store on `mariadb`, and the program on the same database.
  void StartBoth(testsupport::MariaDBServer& mariadb, const std::string& extra_db_settings = "") {
    db_ = db::Open(mariadb.ClientOptions()).value();
    admin_ = db::Open(mariadb.AdminOptions()).value();
    ASSERT_THAT(db_->Exec("INSERT INTO `user` (id, role) VALUES ('alice','admin'),('bob','member')"), IsOk());
    router::auth::SessionBackendOptions options;
    options.recheck = kRecheck;
    router::auth::UseSessionBackend(std::make_shared<server::SessionTable>(db_), options);

    port_ = testsupport::FreeLoopbackPort();
    WriteFile(site() / "quillnest.json", ConfigFor(mariadb, port_, extra_db_settings));
    auto& app = Start();
    ASSERT_TRUE(app.WaitForStderr("Running: http://", 10s)) << app.Stderr();
    WaitForListener(port_);
  }

  // A second instance of the program on the same database, in a folder of its own.
  void StartSecond(testsupport::MariaDBServer& mariadb) {
    const auto folder = root_ / "second";
    fs::create_directories(folder);
    fs::copy(site() / "view", folder / "view", fs::copy_options::recursive);
    fs::copy(site() / "ui", folder / "ui", fs::copy_options::recursive);
    second_port_ = testsupport::FreeLoopbackPort();
    WriteFile(folder / "quillnest.json", ConfigFor(mariadb, second_port_, ""));
    testsupport::ChildProcess::Options options;
    options.program = std::string(QUILLNEST_BINARY_DIR) + "/quillnest";
    options.working_directory = folder.string();
    options.environment = {{"HOME", home().string()}, {"PWD", folder.string()}, {"TZ", "UTC"}};
    second_ = std::make_unique<testsupport::ChildProcess>(options);
    ASSERT_TRUE(second_->WaitForStderr("Running: http://", 10s)) << second_->Stderr();
    WaitForListener(second_port_);
  }

  std::string ConfigFor(testsupport::MariaDBServer& mariadb, int port, const std::string& extra_db_settings) {
    const auto client = mariadb.ClientOptions();
    return R"({"view":{"title":"T"},"db":{"username":")" + client.username + R"(","password":")" +
           client.password + R"(","database":")" + client.database + R"(","address":"127.0.0.1:)" +
           std::to_string(client.port) + "\"" + extra_db_settings + R"(},"server":{"host":"127.0.0.1","port":)" +
           std::to_string(port) + R"(,"ui":"ui"},"Wiki":{"url":")" + wiki_.Url() +
           R"("},"sessions":{"store":"db","recheckSeconds":1}})";
  }

  static void WaitForListener(int port) {
    for (int i = 0; i < 200; ++i) {
      if (testsupport::RawClient(static_cast<std::uint16_t>(port)).connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the program never listened on " << port;
  }

  // One request as a browser sends it, to the instance on `port`.
  static testsupport::RawResponse Send(int port, const std::string& method, const std::string& target,
                                       const Cookies& jar, const std::string& body = "") {
    const auto to = static_cast<std::uint16_t>(port);
    auto response = testsupport::Fetch(to, testsupport::BrowserRequest(method, target, to, jar.Header(), body));
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(testsupport::RawResponse{});
  }

  static std::string Request(const std::string& cookie_header) { return testsupport::Get("/", cookie_header); }

  // Who the program's index page says is signed in ("" for nobody); "?" when no answer.
  std::string SignedInAs(const std::string& session_id) {
    auto response = testsupport::Fetch(static_cast<std::uint16_t>(port_),
                                       testsupport::OneShot("GET", "/", "Cookie: sessid=" + session_id + "\r\n"));
    if (!response || response->status != 200) return "?";
    return NameIn(response->body);
  }

  static std::string NameIn(const std::string& body) {
    const std::string marker = "Signed in as <strong>";
    auto at = body.find(marker);
    if (at == std::string::npos) return body.find("Not signed in") == std::string::npos ? "?" : "";
    at += marker.size();
    return body.substr(at, body.find('<', at) - at);
  }

  // Polls until the program names `expected` for the session, up to `limit`.
  bool Becomes(const std::string& session_id, const std::string& expected, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      if (SignedInAs(session_id) == expected) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  std::int64_t RowTime(const std::string& id) {
    auto rows = db_->Query("SELECT `time` FROM `session` WHERE digest=SHA2(?,256)", {id});
    std::int64_t time = -1;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(time));
    }
    return time;
  }
  void SetRowTime(const std::string& id, Clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    ASSERT_THAT(db_->Exec("UPDATE `session` SET `time`=? WHERE digest=SHA2(?,256)", {micros, id}), IsOk());
  }

  // Statements the database server has received so far.
  std::int64_t Questions() {
    auto rows = admin_->Query("SHOW GLOBAL STATUS LIKE 'Questions'");
    std::string name;
    std::int64_t count = -1;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(name, count));
    }
    return count;
  }

  // Accepts every name with the password "right", after the usual token round.
  wiki::testing::FakeWiki wiki_{[](const wiki::testing::RecordedRequest& request) {
    if (request.body.find("lgtoken=") == std::string::npos) {
      return wiki::testing::Json(R"({"login":{"result":"NeedToken","token":"tk"}})");
    }
    if (request.body.find("lgpassword=right") != std::string::npos) {
      return wiki::testing::Json(R"({"login":{"result":"Success"}})");
    }
    return wiki::testing::Json(R"({"login":{"result":"Failed"}})");
  }};
  std::shared_ptr<db::DB> db_, admin_;
  int port_ = 0;
  int second_port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> second_;
};

TEST_F(SessionsAcrossProcessesTest, SignedInOnOneInstanceSignedOutOnTheOther) {
  auto& mariadb = testsupport::MariaDBServer::Shared();
  ASSERT_THAT(mariadb.Truncate(), IsOk());
  StartBoth(mariadb);
  StartSecond(mariadb);
  auto name_on = [&](int port, const Cookies& jar) { return NameIn(Send(port, "GET", "/", jar).body); };

  Cookies jar;
  jar.Take(Send(port_, "GET", "/auth/signin", jar));
  ASSERT_TRUE(jar.values.count("csrf"));
  auto signed_in = Send(port_, "POST", "/auth/signin", jar,
                        Form({{"csrf", jar.values["csrf"]}, {"username", "carol"}, {"password", "right"}}));
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  jar.Take(signed_in);
  const std::string session = jar.values["sessid"];
  ASSERT_EQ(session.size(), 32u);
  // At once on both: the other instance has never seen the session and reads its row.
  EXPECT_EQ(name_on(port_, jar), "carol");
  EXPECT_EQ(name_on(second_port_, jar), "carol");

  auto signed_out = Send(second_port_, "POST", "/auth/signout", jar, Form({{"csrf", jar.values["csrf"]}}));
  ASSERT_EQ(signed_out.status, 303) << signed_out.body;
  EXPECT_FALSE(router::auth::FindSession(session));  // this process had never seen it
  Cookies kept;  // the cookie a copy of the browser still holds
  kept.values["sessid"] = session;
  EXPECT_EQ(name_on(second_port_, kept), "");
  const auto closed = std::chrono::steady_clock::now();
  while (name_on(port_, kept) != "" && std::chrono::steady_clock::now() - closed < kRecheck + 2s) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(name_on(port_, kept), "");
  EXPECT_LE(std::chrono::steady_clock::now() - closed, kRecheck + 2s);
}

TEST_F(SessionsAcrossProcessesTest, OpenedHereFoundThereClosedHereGoneThereWithinTheRecheck) {
  auto& mariadb = testsupport::MariaDBServer::Shared();
  ASSERT_THAT(mariadb.Truncate(), IsOk());
  StartBoth(mariadb);

  auto alice = router::auth::OpenSession("wiki:alice");
  auto bob = router::auth::OpenSession("wiki:bob");
  EXPECT_EQ(SignedInAs(alice->ID), "alice");
  EXPECT_EQ(SignedInAs(bob->ID), "bob");

  router::auth::CloseSession(alice->ID);
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_TRUE(Becomes(alice->ID, "", kRecheck + 2s));
  EXPECT_LE(std::chrono::steady_clock::now() - closed, kRecheck + 2s);
  EXPECT_EQ(SignedInAs(bob->ID), "bob");
}

TEST_F(SessionsAcrossProcessesTest, ExpiryAndRefreshAcrossProcesses) {
  auto& mariadb = testsupport::MariaDBServer::Shared();
  ASSERT_THAT(mariadb.Truncate(), IsOk());
  StartBoth(mariadb);
  const auto now = Clock::now();

  // Refreshed there: its time moves to now in the row, and this process takes it over.
  auto stale = router::auth::OpenSession("wiki:alice");
  SetRowTime(stale->ID, now - 2h);
  std::this_thread::sleep_for(kRecheck + 100ms);
  ASSERT_TRUE(router::auth::FindSession(stale->ID));  // this process reads 2 h, refreshes
  SetRowTime(stale->ID, now - 2h);
  EXPECT_EQ(SignedInAs(stale->ID), "alice");
  const auto refreshed = RowTime(stale->ID);
  EXPECT_GE(refreshed, std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  // A second lookup there within the hour writes nothing.
  EXPECT_EQ(SignedInAs(stale->ID), "alice");
  EXPECT_EQ(RowTime(stale->ID), refreshed);
  std::this_thread::sleep_for(kRecheck + 100ms);
  auto found = router::auth::FindSession(stale->ID);
  ASSERT_TRUE(found);
  EXPECT_GE(router::auth::SessionTime(*found), now);

  // Expired in the row: gone there once its cached copy is re-checked.
  auto expiring = router::auth::OpenSession("wiki:bob");
  EXPECT_EQ(SignedInAs(expiring->ID), "bob");
  SetRowTime(expiring->ID, now - 72h - 1min);
  EXPECT_TRUE(Becomes(expiring->ID, "", kRecheck + 2s));
}

TEST_F(SessionsAcrossProcessesTest, HostileCookiesAreAnonymousWithoutAQueryEach) {
  auto& mariadb = testsupport::MariaDBServer::Shared();
  ASSERT_THAT(mariadb.Truncate(), IsOk());
  StartBoth(mariadb);
  const std::string unknown = "00112233445566778899aabbccddeeff";
  const std::vector<std::string> cookies = {
      "Cookie: sessid=" + std::string(6000, 'f') + "\r\n",
      std::string("Cookie: sessid=0011223344556677\0" "8899aabbccddeef\r\n", 50),
      "Cookie: sessid=0011223344556677\r\n 8899aabbccddeeff\r\n",
      "Cookie: sessid=00112233445566778899AABBCCDDEEFF\r\n",
      "Cookie: sessid=%30%30112233445566778899aabbccddeeff\r\n",
      "Cookie: sessid=\"" + unknown + "\"\r\n",
      "Cookie: sessid=" + unknown + "; sessid=" + unknown + "1; sessid=x\r\n",
      "Cookie: sessid=" + unknown + "\r\nCookie: sessid=" + unknown + "\r\n",
  };
  // Warm up: the program's connection and the one unknown well-formed ID.
  for (const auto& cookie : cookies) testsupport::Fetch(static_cast<std::uint16_t>(port_), Request(cookie));
  const auto before = Questions();

  int answered = 0;
  auto client = std::make_unique<testsupport::RawClient>(static_cast<std::uint16_t>(port_));
  for (int round = 0; round < 40; ++round) {
    for (const auto& cookie : cookies) {
      auto response = client->RoundTrip(Request(cookie));
      // Bytes the HTTP layer refuses end the connection after the answer.
      if (!response || !response->keep_alive) {
        client = std::make_unique<testsupport::RawClient>(static_cast<std::uint16_t>(port_));
      }
      if (!response) continue;
      ++answered;
      if (response->status == 200) {
        EXPECT_EQ(NameIn(response->body), "") << cookie;
      }
    }
  }
  const auto after = Questions();
  EXPECT_GE(answered, 40 * 6);
  // 320 requests; the two SHOW statements of this test are all the database saw.
  EXPECT_LE(after - before, 2) << answered << " requests";

  // The counter does see the program's lookups: a fresh unknown ID costs one query.
  const auto control = Questions();
  EXPECT_EQ(SignedInAs("ffeeddccbbaa99887766554433221100"), "");
  EXPECT_GE(Questions() - control, 2);
}

TEST_F(SessionsAcrossProcessesTest, DatabaseStoppedAndRestartedUnderLoad) {
  auto own = testsupport::MariaDBServer::Create();
  ASSERT_THAT(own, IsOk());
  auto& mariadb = *own.value();
  StartBoth(mariadb, R"(,"userCacheSeconds":5,"maxIdle":8)");
  auto alice = router::auth::OpenSession("wiki:alice");
  ASSERT_EQ(SignedInAs(alice->ID), "alice");

  std::atomic<bool> stop{false};
  std::atomic<int> signed_in{0}, anonymous{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      const std::string request = Request("Cookie: sessid=" + alice->ID + "\r\n");
      auto client = std::make_unique<testsupport::RawClient>(static_cast<std::uint16_t>(port_));
      while (!stop.load()) {
        auto response = client->RoundTrip(request);
        if (!response || response->status != 200) {
          ++failed;
          client = std::make_unique<testsupport::RawClient>(static_cast<std::uint16_t>(port_));
          continue;
        }
        (NameIn(response->body) == "alice" ? signed_in : anonymous)++;
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  ASSERT_THAT(mariadb.Stop(), IsOk());
  std::this_thread::sleep_for(kRecheck + 1500ms);
  const int anonymous_while_down = anonymous.load();
  ASSERT_THAT(mariadb.Start(), IsOk());
  const int signed_in_before = signed_in.load();
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (signed_in.load() < signed_in_before + 100 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& thread : clients) thread.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(anonymous_while_down, 0);
  EXPECT_GE(signed_in.load(), signed_in_before + 100) << "not signed in again after the restart";
  EXPECT_EQ(SignedInAs(alice->ID), "alice");
  // The failed lookups and nothing else: at most a line a second written in full, the
  // rest counted.
  int lines = 0;
  for (const auto& line : testsupport::Lines(app_->Stderr())) {
    if (line.find("Running: http://") != std::string::npos) continue;
    EXPECT_TRUE(line.find(" Session store: ") != std::string::npos ||
                line.find(" more like this in the last ") != std::string::npos)
        << line;
    ++lines;
  }
  EXPECT_GT(lines, 0);
  EXPECT_LE(lines, 20);
}

}  // namespace
}  // namespace apptest
