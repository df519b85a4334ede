/*
 * Runs WikiAthenticator's sign-in, lookup and registration against a MariaDB server and wikis
 * faked on the loopback address. The authenticator takes no settings of its own, so a test steers
 * it through the global server::Main: the fixture opens the database there, and the test sets
 * Config.Wiki.URL before it calls Login. Results are judged in up to three places: the returned
 * user or error, the rows that Users() reads back, and the text captured from standard error.
 * Since server::Main and the database server outlive a single test, both have to be put back to a
 * known state around each one.
 */
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controllers/wikiauth.hpp"
#include "db/db.hpp"
#include "http/request.hpp"
#include "server/server.hpp"
#include "support/main_guard.hpp"
#include "support/mariadb_server.hpp"
#include "support/process.hpp"
#include "support/silent_listener.hpp"
#include "support/status_matchers.hpp"
#include "util/log.hpp"
#include "wiki/fake_wiki.hpp"

using testsupport::IsOk;

namespace {

using wiki::testing::FakeWiki;
using wiki::testing::Json;

// GoogleTest builds a new fixture object for each test. Being declared first, main_ is destroyed
// last, so server::Main is put back after auth_ has gone.
class WikiAuthTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;  // Config and DB back as they were
  void SetUp() override {
    // Some tests count log lines exactly, so limits used up by an earlier test must not carry over
    // into this one.
    util::log::ResetLimitsForTest();
    auto& mariadb = testsupport::MariaDBServer::Shared();
    // The database server is shared between tests, so rows left by an earlier one go first. A
    // fatal failure here makes GoogleTest skip the test body.
    ASSERT_THAT(mariadb.Truncate(), IsOk());
    server::Main.DB = db::Open(mariadb.ClientOptions()).value();
  }

  // Opening connects to nothing, so value() succeeds even with no server at the port. The failure
  // shows up at the first statement, which is where these tests want it.
  void UseUnreachableDatabase() {
    db::Options options = testsupport::MariaDBServer::Shared().ClientOptions();
    options.port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    server::Main.DB = db::Open(options).value();
  }

  void AddUser(const std::string& id, const std::string& role) {
    ASSERT_THAT(server::Main.DB->Exec("INSERT INTO `user` (id, role) VALUES (?, ?)", {id, role}), IsOk());
  }

  // Gives the rows sorted by id, so tests can compare them with a literal list. A failed query is
  // recorded as a test failure before the empty list is returned; otherwise a check such as
  // Users().empty() could pass without having read the table.
  std::vector<std::pair<std::string, std::string>> Users() {
    std::vector<std::pair<std::string, std::string>> users;
    // A handle of its own: the test may have pointed Main.DB at a server that is down.
    auto handle = db::Open(testsupport::MariaDBServer::Shared().ClientOptions()).value();
    auto rows = handle->Query("SELECT id,role FROM `user` ORDER BY id");
    EXPECT_THAT(rows, IsOk());
    if (!rows.ok()) return users;
    while (rows->Next()) {
      std::string id, role;
      EXPECT_THAT(rows->Scan(id, role), IsOk());
      users.emplace_back(id, role);
    }
    return users;
  }

  static std::vector<wiki::testing::FakeReply> AcceptingWiki() {
    return {Json(R"({"login":{"result":"NeedToken","token":"t0k+\\"}})"),
            Json(R"({"login":{"result":"Success","lgusername":"x"}})")};
  }

  // Runs `body` and gives what it wrote to standard error.
  template <class F>
  static std::string Stderr(F body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  }

  // Constructed before SetUp runs and before a test sets the wiki's URL, so these tests depend on
  // Login and Find reading server::Main at the time of the call.
  controllers::WikiAthenticator auth_;
};

TEST_F(WikiAuthTest, FixedAnswers) {
  EXPECT_EQ(auth_.ID(), "wiki");
  EXPECT_EQ(auth_.Name(), "Wiki");
  auto registered = auth_.Register("alice", "secret", {{"role", "admin"}});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message, "Registration not allowed");
  EXPECT_TRUE(Users().empty());
}

TEST_F(WikiAuthTest, FindReadsTheRowsIdAndRole) {
  AddUser("alice", "admin");
  // This name would end a quoted SQL string if it were pasted into the statement. It has to be
  // stored and found as a plain value, and the count of two rows at the end shows that the table
  // survived.
  AddUser("'; DROP TABLE `user`; --", "member");
  std::unique_ptr<router::auth::User> found;
  std::string log = Stderr([&] { found = auth_.Find("alice"); });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID, "alice");
  // The role column does not set the level: alice's row says "admin", yet Level is "member" and
  // the role appears in Data alone.
  EXPECT_EQ(found->Level, "member");
  EXPECT_EQ(found->Data, (router::auth::UserData{{"role", "admin"}}));
  EXPECT_EQ(found->FullID(), "wiki:alice");
  EXPECT_EQ(log, "");

  auto hostile = auth_.Find("'; DROP TABLE `user`; --");
  ASSERT_NE(hostile, nullptr);
  EXPECT_EQ(hostile->ID, "'; DROP TABLE `user`; --");
  EXPECT_EQ(Users().size(), 2u);
}

// Find gives a null pointer both for an unknown name and for a failed query. The log is what tells
// them apart: silent here, one line when the database is down.
TEST_F(WikiAuthTest, FindOfAnUnknownNameGivesNoneAndLogsNothing) {
  std::unique_ptr<router::auth::User> found;
  std::string log = Stderr([&] { found = auth_.Find("nobody"); });
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(log, "");
}

TEST_F(WikiAuthTest, FindWithTheDatabaseDownLogsOneLine) {
  UseUnreachableDatabase();
  std::unique_ptr<router::auth::User> found;
  std::string log = Stderr([&] { found = auth_.Find("alice"); });
  EXPECT_EQ(found, nullptr);
  auto lines = testsupport::Lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(" WikiAthenticator.Find: "), std::string::npos) << lines[0];
}

TEST_F(WikiAuthTest, FirstSignInInsertsAMemberAndLaterOnesCutTheStoredIdAtTheAt) {
  // The outer lambda is called at once and returns the handler. The counter sits behind a
  // shared_ptr, so copies of the handler would share it: requests 0 and 2 get NeedToken, 1 and 3
  // get Success. No reply carries "lgusername", so the row takes the typed name.
  FakeWiki wiki_server([&] {
    // Every sign-in: NeedToken, then Success.
    auto count = std::make_shared<int>(0);
    return [count](const wiki::testing::RecordedRequest&) {
      return (*count)++ % 2 == 0 ? Json(R"({"login":{"result":"NeedToken","token":"abc"}})")
                                 : Json(R"({"login":{"result":"Success"}})");
    };
  }());
  server::Main.Config.Wiki.URL = wiki_server.Url();

  auto first = auth_.Login("wren@archive", "pw");
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first.value()->ID, "wren@archive") << "the first sign-in keeps the whole name";
  EXPECT_EQ(first.value()->Level, "member");
  // The session names the row in full.
  EXPECT_EQ(first.value()->Data, (router::auth::UserData{{"account", "wren@archive"}}));
  EXPECT_EQ(Users(), (std::vector<std::pair<std::string, std::string>>{{"wren@archive", "member"}}));

  auto second = auth_.Login("wren@archive", "pw");
  ASSERT_THAT(second, IsOk());
  // The row now exists, so the stored id is cut at the "@": "wren@archive" gives "wren". The table
  // still holds one row, under the full name.
  EXPECT_EQ(second.value()->ID, "wren");
  EXPECT_EQ(Users().size(), 1u);
  // Two sign-ins of two requests each, one for the token and one that returns it.
  EXPECT_EQ(wiki_server.Requests().size(), 4u);
}

// The wiki reports the account it signed in ("lgusername"), which is the local user's
// row: the spellings of one wiki account share one row and so one role. A name beyond the
// Basic Multilingual Plane is stored as well.
TEST_F(WikiAuthTest, TheRowIsTheWikisSpellingOfTheAccount) {
  FakeWiki wiki_server([](const wiki::testing::RecordedRequest& request) {
    // As MediaWiki does: the first letter capitalised, "_" read as a space.
    std::string name = request.body.substr(request.body.find("lgname=") + 7);
    // The value is cut at "&" before it is decoded, because an encoded "&" inside a name must not
    // end it. For example, "mary_Ann" becomes "mary Ann" and then "Mary Ann".
    name = name.substr(0, name.find('&'));
    name = *http::QueryUnescape(name);
    std::replace(name.begin(), name.end(), '_', ' ');
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return Json(nlohmann::json{{"login", {{"result", "Success"}, {"lgusername", name}}}}.dump());
  });
  server::Main.Config.Wiki.URL = wiki_server.Url();
  // This row exists before anyone signs in. The sign-in as "mary_Ann" must land on it and leave
  // its role "blocked", not add a "member" row beside it.
  AddUser("Mary Ann", "blocked");
  // Four typed names end in three rows, because "alice" and "Alice" are the same account to the
  // wiki.
  for (const char* typed : {"alice", "Alice", "mary_Ann", "Ann😀"}) {
    SCOPED_TRACE(typed);
    auto user = auth_.Login(typed, "pw");
    ASSERT_THAT(user, IsOk());
  }
  EXPECT_EQ(Users(), (std::vector<std::pair<std::string, std::string>>{
                         {"Alice", "member"}, {"Ann😀", "member"}, {"Mary Ann", "blocked"}}));
  auto found = auth_.Find("Ann😀");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID, "Ann😀");
}

TEST_F(WikiAuthTest, FailedSignInsLeaveTheTableUnchanged) {
  struct Case {
    const char* name;
    std::vector<wiki::testing::FakeReply> replies;
    std::string username, password;
    std::string error;
  };
  // In "token twice" the second NeedToken counts as a failure and does not start another round.
  // The last two cases have no replies because the check of the name and password comes before any
  // request.
  const std::vector<Case> cases = {
      {"refused", {Json(R"({"login":{"result":"Failed"}})")}, "alice", "pw",
       "Login failed Error logging in: Failed"},
      {"token twice",
       {Json(R"({"login":{"result":"NeedToken","token":"a"}})"),
        Json(R"({"login":{"result":"NeedToken","token":"b"}})")},
       "alice", "pw", "Login failed Error logging in: NeedToken"},
      {"api error", {Json(R"({"error":{"code":"readonly","info":"The wiki is read-only"}})")}, "alice",
       "pw", "Login failed readonly: The wiki is read-only"},
      {"empty name", {}, "", "pw", "Login failed empty username supplied"},
      {"empty password", {}, "alice", "", "Login failed empty password supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWiki wiki_server(c.replies);
    server::Main.Config.Wiki.URL = wiki_server.Url();
    auto result = auth_.Login(c.username, c.password);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(Users().empty());
    if (c.replies.empty()) {
      EXPECT_EQ(wiki_server.Accepted(), 0) << "nothing is sent";
    }
  }
}

// A wiki that cannot be reached or answers with something other than a whole JSON
// reply: the sign-in fails with the transfer's or the JSON reader's message.
TEST_F(WikiAuthTest, UnreachableOrGarbledWikisFailTheSignInAndInsertNothing) {
  using wiki::testing::FakeReply;
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // none: nothing listens at the address
    std::vector<std::string> message_holds;  // the message holds one of these
  };
  // The 503 case still ends in a parse error, so the message comes from reading the body and not
  // from the status.
  const std::vector<Case> cases = {
      {"refused connection", {}, {"Couldn't connect to server", "Failed to connect"}},
      {"HTML page", {FakeReply{.body = "<!DOCTYPE html><title>Down</title>", .content_type = "text/html"}},
       {"parse error"}},
      {"HTML after the token", {Json(R"({"login":{"result":"NeedToken","token":"t"}})"),
       FakeReply{.body = "<html>maintenance</html>", .status = 503, .content_type = "text/html"}},
       {"parse error"}},
      {"reply cut off", {FakeReply{.body = R"({"login":{"res)", .framing = FakeReply::Framing::kCutOff}},
       {"bytes remaining", "partial"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branch so that the fake wiki, when there is one, is still running
    // during Login below.
    std::optional<FakeWiki> wiki_server;
    if (c.replies.empty()) {
      server::Main.Config.Wiki.URL =
          "http://127.0.0.1:" + std::to_string(wiki::testing::ClosedPort()) + "/w/api.php";
    } else {
      wiki_server.emplace(c.replies);
      server::Main.Config.Wiki.URL = wiki_server->Url();
    }
    auto result = auth_.Login("alice", "pw");
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().message;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("Login failed ", 0), 0u) << message;
    EXPECT_TRUE(std::any_of(c.message_holds.begin(), c.message_holds.end(),
                            [&](const std::string& part) { return message.find(part) != std::string::npos; }))
        << message;
    EXPECT_TRUE(Users().empty());
  }
}

TEST_F(WikiAuthTest, AnAddressThatIsNoURLFailsTheSignInOnly) {
  server::Main.Config.Wiki.URL = "http://[::1";
  // Starts as an error whose text lacks the expected prefix, so the checks below would fail if
  // Login's result were not assigned.
  util::Result<std::unique_ptr<router::auth::User>> result = util::MakeError("unset");
  std::string log = Stderr([&] { result = auth_.Login("alice", "pw"); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("Login failed ", 0), 0u) << result.error().message;
  EXPECT_EQ(testsupport::Lines(log).size(), 1u) << log;
  EXPECT_TRUE(Users().empty());
}

// The wiki accepts and the database alone is down, so the failure arises when the account's row is
// needed. The message must still name the address that could not be reached.
TEST_F(WikiAuthTest, DatabaseDownAfterTheWikiAcceptedFailsWithItsMessage) {
  FakeWiki wiki_server(AcceptingWiki());
  server::Main.Config.Wiki.URL = wiki_server.Url();
  UseUnreachableDatabase();
  auto result = auth_.Login("alice", "pw");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("Login failed ", 0), 0u);
  EXPECT_NE(result.error().message.find("127.0.0.1"), std::string::npos) << result.error().message;
}

TEST_F(WikiAuthTest, ConcurrentFirstSignInsOfOneNameAllSucceed) {
  // A wiki that accepts at once, so that the sign-ins reach the table together.
  FakeWiki wiki_server([](const wiki::testing::RecordedRequest&) {
    return Json(R"({"login":{"result":"Success"}})");
  });
  server::Main.Config.Wiki.URL = wiki_server.Url();
  // Emptying the table in each round makes all 16 sign-ins race for the first insert again. The id
  // is the primary key, so one insert can win, and the other sign-ins must still succeed with the
  // row it made.
  for (int round = 0; round < 8; ++round) {
    ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate(), IsOk());
    std::vector<std::string> outcomes(16);
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so the references stay valid and each
    // thread writes an element of its own. The outcomes are read after the joins.
    for (auto& outcome : outcomes) {
      threads.emplace_back([&outcome, this] {
        auto user = auth_.Login("Newcomer", "pw");
        outcome = user.ok() ? "as " + user.value()->ID : user.error().message;
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "as Newcomer") << "round " << round;
    EXPECT_EQ(Users(), (std::vector<std::pair<std::string, std::string>>{{"Newcomer", "member"}}));
  }
}

TEST_F(WikiAuthTest, AWikiThatNeverAnswersFailsTheSignInAtTheTimeLimit) {
  testsupport::SilentListener wiki;
  server::Main.Config.Wiki.URL = "http://127.0.0.1:" + std::to_string(wiki.port()) + "/w/api.php";
  // The listener's port takes connections but sends nothing, so the limit has to cover the wait
  // for a reply. The bound of 5 seconds below leaves a slow machine some room over this 1 second.
  server::Main.Config.Wiki.TimeoutSeconds = 1;

  auto started = std::chrono::steady_clock::now();
  auto result = auth_.Login("alice", "pw");
  auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("Login failed ", 0), 0u) << result.error().message;
  EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(Users().empty());
}

}  // namespace
