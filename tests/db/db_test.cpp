#include "db/db.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace {

using testsupport::MariaDBServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes every
// connection, and nothing is ever sent on it, like a database server that hangs.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Message(const util::Status& status) { return status ? status->message : "no error"; }

class DBTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = &MariaDBServer::Shared();
    ASSERT_THAT(server_->Truncate(), IsOk());
    handle_ = Open(server_->ClientOptions());
    admin_ = Open(server_->AdminOptions());
  }

  static std::shared_ptr<db::DB> Open(const db::Options& options) {
    auto opened = db::Open(options);
    EXPECT_THAT(opened, IsOk());
    return opened.ok() ? opened.value() : nullptr;
  }

  // The first column of the first row, or the failure's message prefixed by "error: ".
  static std::string One(db::DB& handle, std::string_view sql, std::initializer_list<db::Arg> args = {}) {
    auto rows = handle.Query(sql, args);
    if (!rows) return "error: " + rows.error().message;
    if (!rows->Next()) return rows->Err() ? "error: " + rows->Err()->message : "no row";
    std::optional<std::string> value;
    if (auto error = rows->Scan(value)) return "error: " + error->message;
    return value.value_or("NULL");
  }

  // A server status counter, read without a prepared statement of its own.
  std::int64_t Status(std::string_view name) {
    auto rows = admin_->Query("SHOW GLOBAL STATUS LIKE '" + std::string(name) + "'");
    std::string key;
    std::int64_t value = -1;
    if (rows && rows->Next()) {
      EXPECT_THAT(rows->Scan(key, value), IsOk());
    }
    return value;
  }

  // The server's connections of the application's account, waited for (briefly) to drop
  // to `expected`: a closed connection leaves the server's list a moment after the client.
  std::int64_t ServerConnections(std::int64_t expected) {
    std::int64_t count = -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
      count = std::stoll(One(*admin_, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'quillnest'"));
      if (count <= expected) break;
      std::this_thread::sleep_for(10ms);
    }
    return count;
  }

  MariaDBServer* server_ = nullptr;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::DB> admin_;
};

TEST_F(DBTest, HostileTextsTravelAsValuesAndComeBackExactly) {
  const std::string texts[] = {
      "O'Brien",
      "say \"hi\"",
      "back\\slash \\' \\\" \\0 \\n",
      std::string("nul\0in the middle\0", 19),
      std::string("\0", 1),
      "'; DROP TABLE user; --",
      "\"; DROP TABLE `tag`; #",
      "Zürich Ελλάδα 東京 ﷺ",
      "? ?? %s %_ ${x}",
      "\r\n\t\x1a",
      "",
      std::string(200, 'x') + "東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京東京",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string& text = texts[i];
    auto inserted = handle_->Exec("INSERT INTO `user` (id, role) VALUES (?, ?)", {text, "r" + std::to_string(i)});
    ASSERT_THAT(inserted, IsOk()) << i;
    EXPECT_EQ(*inserted, 1u);

    auto rows = handle_->Query("SELECT id, role FROM `user` WHERE id=?", {text});
    ASSERT_THAT(rows, IsOk());
    ASSERT_TRUE(rows->Next()) << i;
    std::string id, role;
    ASSERT_THAT(rows->Scan(id, role), IsOk());
    EXPECT_EQ(id, text) << i;
    EXPECT_EQ(role, "r" + std::to_string(i));
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->Err());
  }
  // Read back once more without arguments (the plain-query path), and check that no text
  // reached the statement as SQL: both tables are still there.
  auto rows = handle_->Query("SELECT id FROM `user` ORDER BY CAST(SUBSTRING(role, 2) AS UNSIGNED)");
  ASSERT_THAT(rows, IsOk());
  for (const std::string& text : texts) {
    ASSERT_TRUE(rows->Next());
    std::string id;
    ASSERT_THAT(rows->Scan(id), IsOk());
    EXPECT_EQ(id, text);
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_EQ(One(*handle_, "SELECT COUNT(*) FROM `tag`"), "0");

  // Long values, well beyond what a column buffer holds at first, through both paths.
  const std::string long_text = std::string(100000, 'a') + std::string("\0\xe6\x9d\xb1", 4) + "'\\";
  EXPECT_EQ(One(*handle_, "SELECT ?", {long_text}), long_text);
  EXPECT_EQ(One(*handle_, "SELECT REPEAT('ab', 50000)"), [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += "ab";
    return s;
  }());
}

TEST_F(DBTest, ConnectionsSpeakUtf8mb4GeneralCi) {
  EXPECT_EQ(One(*handle_, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(One(*handle_, "SELECT @@character_set_results"), "utf8mb4");
  EXPECT_EQ(One(*handle_, "SELECT @@collation_connection"), "utf8mb4_general_ci");
  EXPECT_EQ(One(*handle_, "SELECT ?", {"日本語"}), "日本語");
  // Beyond the Basic Multilingual Plane: four bytes, which utf8 (utf8mb3) refuses.
  EXPECT_EQ(One(*handle_, "SELECT HEX(?)", {"😀"}), "F09F9880");
  EXPECT_EQ(One(*handle_, "SELECT HEX(?)", {"é"}), "C3A9");
}

TEST_F(DBTest, ExecGivesRowsChanged) {
  for (const char* id : {"a", "b", "c"}) {
    auto inserted = handle_->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES (?,?,?,false)", {id, "Event", "n"});
    ASSERT_THAT(inserted, IsOk());
    EXPECT_EQ(*inserted, 1u);
  }
  const struct {
    const char* sql;
    std::vector<std::string> args;
    std::uint64_t changed;
  } cases[] = {
      {"UPDATE `tag` SET name=? WHERE id IN (?,?)", {"m", "a", "b"}, 2},
      {"UPDATE `tag` SET name=? WHERE id IN (?,?)", {"m", "a", "b"}, 0},  // matched, unchanged
      {"UPDATE `tag` SET name=? WHERE id=?", {"m", "zzz"}, 0},
      {"DELETE FROM `tag` WHERE id=? LIMIT 1", {"nothing"}, 0},
      {"DELETE FROM `tag` WHERE type=? LIMIT 1", {"Event"}, 1},
      {"DELETE FROM `tag` WHERE type=?", {"Event"}, 2},
  };
  for (const auto& c : cases) {
    std::vector<db::Arg> args(c.args.begin(), c.args.end());
    util::Result<std::uint64_t> changed = util::MakeError("unsupported argument count");
    if (args.size() == 1) changed = handle_->Exec(c.sql, {args[0]});
    if (args.size() == 2) changed = handle_->Exec(c.sql, {args[0], args[1]});
    if (args.size() == 3) changed = handle_->Exec(c.sql, {args[0], args[1], args[2]});
    ASSERT_THAT(changed, IsOk()) << c.sql;
    EXPECT_EQ(*changed, c.changed) << c.sql;
  }
  auto without_args = handle_->Exec("INSERT INTO `tag` (id,type,name) VALUES ('x','Event','n'),('y','Event','n')");
  ASSERT_THAT(without_args, IsOk());
  EXPECT_EQ(*without_args, 2u);
}

TEST_F(DBTest, IntegersBooleansAndNulls) {
  ASSERT_THAT(handle_->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES (?,?,?,?)", {"t", "Event", "n", true}), IsOk());
  EXPECT_EQ(One(*handle_, "SELECT disabled FROM `tag` WHERE id=?", {"t"}), "1");

  auto rows = handle_->Query("SELECT ?, ?, ?, ?, ?",
                             {std::int64_t{-5}, std::numeric_limits<std::uint64_t>::max(), nullptr, false, 42});
  ASSERT_THAT(rows, IsOk());
  ASSERT_TRUE(rows->Next());
  std::string negative, huge, null_text = "unchanged", no, answer;
  std::optional<std::string> null_value = "set";
  std::int64_t number = 0;
  ASSERT_THAT(rows->Scan(negative, huge, null_value, no, number), IsOk());
  EXPECT_EQ(negative, "-5");
  EXPECT_EQ(huge, "18446744073709551615");
  EXPECT_FALSE(null_value.has_value());
  EXPECT_EQ(no, "0");
  EXPECT_EQ(number, 42);

  // A NULL cannot be read into a plain text: the columns before it are filled, the rest
  // left alone.
  EXPECT_EQ(Message(rows->Scan(negative, huge, null_text, no, answer)), "scan: column 2 is NULL");
  EXPECT_EQ(null_text, "unchanged");
  EXPECT_TRUE(answer.empty());
  EXPECT_EQ(Message(rows->Scan(negative)), "scan: the row has 5 columns, not 1");
  // Beyond the range of a signed 64-bit integer.
  EXPECT_EQ(Message(rows->Scan(negative, number, null_value, answer, answer)), "scan: column 1 is not an integer");
}

TEST_F(DBTest, ErrorsCarryTheServersMessage) {
  auto duplicate = handle_->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"dup"});
  ASSERT_THAT(duplicate, IsOk());
  duplicate = handle_->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"dup"});
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().message, "Duplicate entry 'dup' for key 'PRIMARY'");

  auto syntax = handle_->Query("SELEC id FROM `user` WHERE id=?", {"x"});
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message.find("You have an error in your SQL syntax"), std::string::npos);

  auto denied = handle_->Exec("DROP TABLE `user`");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message.find("DROP command denied to user 'quillnest'"), std::string::npos);

  auto count = handle_->Exec("SELECT ?, ?", {"only one"});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message, "statement expects 2 arguments, got 1");

  // None of these failures costs the connection.
  EXPECT_EQ(handle_->Stats().open, 1u);
  EXPECT_EQ(One(*handle_, "SELECT ?", {"still here"}), "still here");
}

// Once with statements closed after each use (the default), once with a connection
// keeping them: the server's count tells whether anything was left behind.
class ResultSetPaths : public DBTest, public ::testing::WithParamInterface<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(StatementsKept, ResultSetPaths, ::testing::Values(0u, 32u));

TEST_P(ResultSetPaths, ResultSetsAreClosedOnEveryPath) {
  const std::size_t keep = GetParam();
  db::Options options = server_->ClientOptions();
  options.max_idle = 1;
  options.max_statements = keep;
  auto handle = Open(options);
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(handle->Exec("INSERT INTO `user` (id, role) VALUES (?, ?)", {"u" + std::to_string(i), "member"}), IsOk());
  }
  // The server's count is what this handle's one connection keeps: nothing, or the
  // INSERT so far when it keeps statements. The client closes a statement
  // without waiting for an answer; a round trip on the same connection makes sure the
  // server has handled every close before we count. Connections of earlier tests (and
  // their statements) may still be going, so the count is waited for at first.
  ASSERT_THAT(handle->Exec("DO 0"), IsOk());
  std::int64_t prepared = -1;
  const std::int64_t kept_inserts = keep > 0 ? 1 : 0;
  for (int attempt = 0; attempt < 200 && (prepared = Status("Prepared_stmt_count")) != kept_inserts;
       ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(prepared, kept_inserts);

  // Every way out of a result set, twice over: the second round reuses the statements
  // the first one left prepared, after results left unread, half read, failed or closed.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {  // dropped unread, prepared and plain
      ASSERT_THAT(handle->Query("SELECT id, role FROM `user` WHERE role=?", {"member"}), IsOk());
      ASSERT_THAT(handle->Query("SELECT id, role FROM `user`"), IsOk());
    }
    {  // read part of the way
      auto rows = handle->Query("SELECT id FROM `user` WHERE role=? ORDER BY id", {"member"});
      ASSERT_THAT(rows, IsOk());
      ASSERT_TRUE(rows->Next());
      auto plain = std::move(rows).value();  // moved, then dropped with the moved-from one
    }
    {  // closed explicitly, then used again
      auto rows = handle->Query("SELECT id FROM `user` WHERE role=?", {"member"});
      ASSERT_THAT(rows, IsOk());
      rows->Close();
      EXPECT_FALSE(rows->Next());
      EXPECT_EQ(rows->ColumnCount(), 0u);
    }
    {  // a scan that fails
      auto rows = handle->Query("SELECT id, role FROM `user` WHERE role=?", {"member"});
      ASSERT_THAT(rows, IsOk());
      ASSERT_TRUE(rows->Next());
      std::string one;
      EXPECT_TRUE(rows->Scan(one));
    }
    // a statement that fails at execution, and an Exec that yields rows
    EXPECT_FALSE(handle->Query("SELECT id FROM `user` WHERE id=? AND no_such_column", {"u1"}).ok());
    EXPECT_FALSE(handle->Exec("INSERT INTO `user` (id, role) VALUES (?, ?)", {"u1", "member"}).ok());
    EXPECT_THAT(handle->Exec("SELECT id FROM `user` WHERE role=?", {"member"}), IsOk());
    EXPECT_THAT(handle->Exec("SELECT id FROM `user`"), IsOk());
    {  // read to the end: the connection goes back before the object does
      auto rows = handle->Query("SELECT id FROM `user` WHERE role=?", {"member"});
      ASSERT_THAT(rows, IsOk());
      int count = 0;
      while (rows->Next()) ++count;
      EXPECT_EQ(count, 5);
      EXPECT_EQ(handle->Stats().idle, 1u);
    }

    // One connection served everything and still does. Keeping statements, it keeps one
    // per text that ran: the three SELECTs on role and the COUNT; not the one that failed to
    // prepare, and not the INSERT, which is closed after its failure. The same count
    // after the second round: nothing was prepared twice and kept.
    EXPECT_EQ(handle->Stats().open, 1u);
    EXPECT_EQ(handle->Stats().idle, 1u);
    EXPECT_EQ(One(*handle, "SELECT COUNT(*) FROM `user` WHERE role=?", {"member"}), "5");
    ASSERT_THAT(handle->Exec("DO 0"), IsOk());
    EXPECT_EQ(Status("Prepared_stmt_count"), keep > 0 ? 4 : 0);
  }

  // Gone with their connection.
  handle.reset();
  for (int attempt = 0; attempt < 200 && (prepared = Status("Prepared_stmt_count")) != 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(prepared, 0);
}

TEST_F(DBTest, ConnectionsKeepABoundedNumberOfStatementsAndReuseThem) {
  db::Options options = server_->ClientOptions();
  options.max_idle = 1;
  options.max_statements = 3;
  auto handle = Open(options);
  ASSERT_THAT(handle->Exec("DO 0"), IsOk());
  std::int64_t prepared = -1;
  for (int attempt = 0; attempt < 200 && (prepared = Status("Prepared_stmt_count")) != 0; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(prepared, 0);
  const std::int64_t prepares_before = Status("Com_stmt_prepare");

  // The same text again and again is prepared once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(One(*handle, "SELECT ? + 1", {i}), std::to_string(i + 1));
  EXPECT_EQ(Status("Com_stmt_prepare") - prepares_before, 1);

  // More texts than a connection keeps, in turns: each answer is right, and the server
  // never holds more than the limit. Five texts in turn with room for three: every use
  // finds its text pushed out, so each one prepares again.
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 5; ++k) {
      const std::string sql = "SELECT ? + " + std::to_string(k);
      EXPECT_EQ(One(*handle, sql, {100}), std::to_string(100 + k)) << sql;
    }
    ASSERT_THAT(handle->Exec("DO 0"), IsOk());
    EXPECT_EQ(Status("Prepared_stmt_count"), 3);
  }
  // 15 uses, less the first "SELECT ? + 1", which found the one kept from above.
  EXPECT_EQ(Status("Com_stmt_prepare") - prepares_before, 1 + 14);

  // A statement whose execution failed is prepared afresh for its next use, and works.
  const std::int64_t before_failure = Status("Com_stmt_prepare");
  const char* insert = "INSERT INTO `user` (id, role) VALUES (?, 'member')";
  ASSERT_THAT(handle->Exec(insert, {"once"}), IsOk());
  ASSERT_FALSE(handle->Exec(insert, {"once"}).ok());
  auto again = handle->Exec(insert, {"twice"});
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(Status("Com_stmt_prepare") - before_failure, 2);
  EXPECT_EQ(handle->Stats().open, 1u);
}

TEST_F(DBTest, BurstOfConcurrentQueriesLeavesAtMostTwoIdle) {
  constexpr int kQueries = 50;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  std::size_t most_open = 0;
  for (int i = 0; i < kQueries; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      auto rows = handle_->Query("SELECT ?, SLEEP(0.3)", {std::to_string(i)});
      std::string echoed, slept;
      if (!rows || !rows->Next() || rows->Scan(echoed, slept) || echoed != std::to_string(i)) ++failures;
    });
  }
  for (int sample = 0; sample < 300 && ready < kQueries; ++sample) std::this_thread::sleep_for(1ms);
  for (int sample = 0; sample < 100; ++sample) {
    most_open = std::max(most_open, handle_->Stats().open);
    std::this_thread::sleep_for(2ms);
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures, 0);
  EXPECT_GT(most_open, 2u) << "connections are opened on demand, up to the cap of 64";
  EXPECT_EQ(handle_->Stats().idle, 2u);
  EXPECT_EQ(handle_->Stats().open, 2u);
  EXPECT_EQ(ServerConnections(2), 2);
}

TEST_F(DBTest, WrongPasswordSurfacesAtTheFirstOperation) {
  db::Options options = server_->ClientOptions();
  options.password = "wrong";
  auto opened = db::Open(options);
  ASSERT_THAT(opened, IsOk());
  auto changed = (*opened)->Exec("DELETE FROM `user` WHERE id=?", {"x"});
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message, "Access denied for user 'quillnest'@'127.0.0.1' (using password: YES)");
  EXPECT_FALSE((*opened)->Query("SELECT 1").ok());
  EXPECT_EQ((*opened)->Stats().open, 0u);
}

TEST_F(DBTest, KilledConnectionIsNotReused) {
  std::thread killer([&] {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const std::string id = One(*admin_,
                                 "SELECT ID FROM information_schema.PROCESSLIST WHERE USER='quillnest' "
                                 "AND INFO LIKE 'SELECT SLEEP%'");
      if (id != "no row") {
        EXPECT_THAT(admin_->Exec("KILL CONNECTION " + id), IsOk());
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto slept = handle_->Exec("SELECT SLEEP(?)", {"10"});
  killer.join();
  EXPECT_FALSE(slept.ok());
  EXPECT_EQ(handle_->Stats().open, 0u);
  EXPECT_EQ(One(*handle_, "SELECT ?", {"fresh"}), "fresh");
}

TEST_F(DBTest, StoppedServerFailsOperationsAndARestartedOneServesTheSameHandle) {
  {  // two connections go idle
    auto first = handle_->Query("SELECT ?", {"1"});
    auto second = handle_->Query("SELECT ?", {"2"});
    ASSERT_TRUE(first.ok() && second.ok());
  }
  ASSERT_EQ(handle_->Stats().idle, 2u);

  // The idle connections died with the server; the first operation after the restart
  // does not trip over them.
  ASSERT_THAT(server_->Stop(), IsOk());
  ASSERT_THAT(server_->Start(), IsOk());
  EXPECT_EQ(One(*handle_, "SELECT ?", {"after restart"}), "after restart");
  EXPECT_EQ(handle_->Stats().open, 1u);

  ASSERT_THAT(server_->Stop(), IsOk());
  auto down = handle_->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"x"});
  ASSERT_FALSE(down.ok());
  // The client library's own text gives the errno of its first step (115, "operation in
  // progress"); what really happened comes first.
  EXPECT_EQ(down.error().message, "database: the connection to 127.0.0.1:" + std::to_string(server_->port()) +
                                      " was refused or the host cannot be reached: Can't connect to server on "
                                      "'127.0.0.1' (115)");
  EXPECT_FALSE(handle_->Query("SELECT id FROM `user`").ok());
  EXPECT_EQ(handle_->Stats().open, 0u);

  auto fresh = db::Open(server_->ClientOptions());
  ASSERT_THAT(fresh, IsOk()) << "opening connects to nothing";

  ASSERT_THAT(server_->Start(), IsOk());
  auto up = handle_->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"x"});
  ASSERT_THAT(up, IsOk());
  EXPECT_EQ(*up, 1u);
  EXPECT_EQ(One(**fresh, "SELECT role FROM `user` WHERE id=?", {"x"}), "member");
}

// A server that stops answering, whether it never answered (a listener that only
// accepts) or hangs in the middle (the process stopped), fails every operation within
// the time limits; once it answers again the same handle serves without a restart.
TEST_F(DBTest, HungServerFailsOperationsWithinTheTimeLimits) {
  constexpr double kMargin = 1.0;
  SilentListener silent;
  db::Options options = server_->ClientOptions();
  options.connect_timeout = options.read_timeout = options.write_timeout = 1;
  {
    db::Options never = options;
    never.port = silent.port();
    auto handle = db::Open(never).value();
    const auto start = Clock::now();
    auto rows = handle->Query("SELECT ?", {"1"});
    EXPECT_FALSE(rows.ok());
    EXPECT_LT(SecondsSince(start), 1 + kMargin);
    EXPECT_EQ(handle->Stats().open, 0u);
  }

  auto handle = db::Open(options).value();
  ASSERT_EQ(One(*handle, "SELECT ?", {"before"}), "before");
  ASSERT_EQ(handle->Stats().idle, 1u);
  server_->Pause();
  // The first operation takes the idle connection, which hangs on its read; the second
  // opens a new one, which hangs in the handshake.
  for (const char* attempt : {"idle connection", "new connection"}) {
    SCOPED_TRACE(attempt);
    const auto start = Clock::now();
    const std::string answer = One(*handle, "SELECT ?", {"stalled"});
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
    EXPECT_LT(SecondsSince(start), 1 + kMargin);
    EXPECT_EQ(handle->Stats().open, 0u) << "a connection that timed out is not kept";
  }
  server_->Resume();
  EXPECT_EQ(One(*handle, "SELECT ?", {"after"}), "after");
}

TEST_F(DBTest, ConnectionsNeverExceedTheCapUnderABurst) {
  db::Options options = server_->ClientOptions();
  options.max_open = 4;
  options.max_idle = 4;
  auto handle = db::Open(options).value();
  constexpr int kThreads = 32;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        if (One(*handle, "SELECT ? FROM (SELECT SLEEP(0.01)) AS pause", {std::to_string(i)}) != std::to_string(i)) {
          ++failures;
        }
      }
    });
  }
  std::int64_t most_on_server = 0;
  while (handle->Stats().open > 0 || most_on_server == 0) {
    most_on_server = std::max(most_on_server, ServerConnections(100));
    if (failures > 0 || handle->Stats().idle == 4) break;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(handle->Stats().most_open, 4u);
  EXPECT_LE(most_on_server, 4);
}

TEST_F(DBTest, AnOperationThatFindsTheCapReachedFailsAfterTheWait) {
  db::Options options = server_->ClientOptions();
  options.max_open = 1;
  options.open_wait = 300ms;
  auto handle = db::Open(options).value();
  auto held = handle->Query("SELECT ? UNION SELECT ?", {"a", "b"});
  ASSERT_TRUE(held.ok() && held->Next());

  const auto start = Clock::now();
  auto waited = handle->Query("SELECT ?", {"x"});
  const double seconds = SecondsSince(start);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().message, "database: no connection free within 300 ms (1 open, the most allowed)");
  EXPECT_GE(seconds, 0.3);
  EXPECT_LT(seconds, 1.3);

  // A connection that comes back within the wait is taken.
  std::thread giver([&] {
    std::this_thread::sleep_for(100ms);
    held->Close();
  });
  EXPECT_EQ(One(*handle, "SELECT ?", {"y"}), "y");
  giver.join();
  EXPECT_EQ(handle->Stats().most_open, 1u);
}

}  // namespace
