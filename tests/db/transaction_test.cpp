/*
 * Runs transactions against a shared MariaDB test server and checks what outlives a commit, a
 * rollback, a destruction, a failed statement and a killed connection. Before each test the
 * fixture empties the tables and opens two handles: transactions begin on `handle_`, while
 * `admin_` looks on from outside and can kill a session. Query results are folded into plain
 * strings, errors included, so a broken query shows up as a mismatch in the comparison. Several
 * checks rely on the pool behind `handle_`, reading its counts or comparing connection ids once a
 * transaction has ended.
 */
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "db/db.hpp"
#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"

namespace {

using testsupport::IsOk;
using testsupport::MariaDBServer;

class TransactionTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = &MariaDBServer::Shared();
    // The server is shared between tests, so rows left by an earlier one would upset exact counts
    // such as "0" and "2" below.
    ASSERT_THAT(server_->Truncate({"tag", "page", "page_revision", "page_state"}), IsOk());
    auto opened = db::Open(server_->ClientOptions());
    ASSERT_THAT(opened, IsOk());
    handle_ = opened.value();
    auto admin = db::Open(server_->AdminOptions());
    ASSERT_THAT(admin, IsOk());
    admin_ = admin.value();
  }

  // The first column of the first row of a query run by `run` (the handle or a
  // transaction), or the failure's message prefixed by "error: ".
  template <class Runner>
  static std::string One(Runner& run, std::string_view sql, std::initializer_list<db::Arg> args = {}) {
    auto rows = run.Query(sql, args);
    if (!rows) return "error: " + rows.error().message;
    // `Next()` returning false means either the end of the rows or a failure; `Err()` tells the
    // two apart.
    if (!rows->Next()) return rows->Err() ? "error: " + rows->Err()->message : "no row";
    // An optional takes SQL NULL, which a plain string could not represent; it is reported as the
    // text "NULL".
    std::optional<std::string> value;
    if (auto error = rows->Scan(value)) return "error: " + error->message;
    rows->Close();
    return value.value_or("NULL");
  }

  // An empty status means success, so `has_value()` on the result means the insert failed. Only
  // the id varies, and adding the same id twice is a duplicate key.
  util::Status AddTag(db::Transaction& tx, const std::string& id) {
    auto added = tx.Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES (?,'Event','n',false)", {id});
    if (!added) return added.error();
    return std::nullopt;
  }

  // GROUP_CONCAT over no rows yields NULL; COALESCE makes an empty table read as "" instead of
  // "NULL". The inner ORDER BY keeps the list independent of insertion order.
  std::string Tags() { return One(*handle_, "SELECT COALESCE(GROUP_CONCAT(id ORDER BY id), '') FROM `tag`"); }

  MariaDBServer* server_ = nullptr;
  std::shared_ptr<db::DB> handle_;
  std::shared_ptr<db::DB> admin_;
};

TEST_F(TransactionTest, CommitKeepsRollbackAndDestructionDrop) {
  {
    auto tx = handle_->Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(AddTag(*tx, "kept"), IsOk());
    // Not seen from outside before the commit.
    EXPECT_EQ(One(*admin_, "SELECT COUNT(*) FROM quillnest.`tag`"), "0");
    ASSERT_THAT(tx->Commit(), IsOk());
    auto after = tx->Exec("SELECT 1");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().message, "transaction: already ended");
    EXPECT_EQ(tx->Commit()->message, "transaction: already ended");
  }
  {
    auto tx = handle_->Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(AddTag(*tx, "rolled-back"), IsOk());
    tx->Rollback();
    EXPECT_FALSE(tx->Query("SELECT 1").ok());
  }
  {
    auto tx = handle_->Begin();
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(AddTag(*tx, "dropped"), IsOk());
    // Moved: only the last owner ends it.
    db::Transaction moved = std::move(tx).value();
    // Two rows: the committed "kept" and this transaction's own uncommitted "dropped";
    // "rolled-back" is already gone. `moved` then leaves scope without a commit, which discards
    // "dropped".
    EXPECT_EQ(One(moved, "SELECT COUNT(*) FROM `tag`"), "2");
  }
  EXPECT_EQ(Tags(), "kept");
  // Every connection came back to the pool and none was lost.
  EXPECT_EQ(handle_->Stats().open, handle_->Stats().idle);
}

TEST_F(TransactionTest, AFailedStatementLeavesTheTransactionOpen) {
  auto tx = handle_->Begin();
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(AddTag(*tx, "a"), IsOk());
  // Only the failing insert is undone: the first "a" stays pending and is committed at the end.
  EXPECT_TRUE(AddTag(*tx, "a").has_value()) << "a duplicate key must fail";
  EXPECT_FALSE(tx->Exec("NOT SQL AT ALL").ok());
  ASSERT_THAT(AddTag(*tx, "b"), IsOk());
  // Rows read, then more statements on the same connection.
  auto rows = tx->Query("SELECT id FROM `tag` WHERE id<>? ORDER BY id", {"none"});
  ASSERT_THAT(rows, IsOk());
  std::string seen;
  // Reading until `Next()` returns false drains the result before the next insert uses the same
  // connection.
  while (rows->Next()) {
    std::string id;
    ASSERT_THAT(rows->Scan(id), IsOk());
    seen += id;
  }
  EXPECT_EQ(seen, "ab");
  ASSERT_THAT(AddTag(*tx, "c"), IsOk());
  ASSERT_THAT(tx->Commit(), IsOk());
  EXPECT_EQ(Tags(), "a,b,c");
}

TEST_F(TransactionTest, TextTravelsAsUtf8mb4InsideAndTheConnectionSpeaksItsOwnAgain) {
  // Both symbols take four bytes in UTF-8, more than MariaDB's three-byte utf8 can hold, so they
  // survive only if the whole path is utf8mb4.
  const std::string emoji = "Story \xF0\x9F\x90\x89 of \xF0\x9F\x8C\x99";  // a dragon, a moon
  // The connection's own settings are recorded before any transaction, so the final comparison
  // does not depend on server defaults.
  const std::string own_client = One(*handle_, "SELECT @@character_set_client");
  const std::string own_collation = One(*handle_, "SELECT @@collation_connection");
  std::string connection_id;
  {
    auto tx = handle_->Begin();
    ASSERT_THAT(tx, IsOk());
    connection_id = One(*tx, "SELECT CONNECTION_ID()");
    EXPECT_EQ(One(*tx, "SELECT @@character_set_client"), "utf8mb4");
    EXPECT_EQ(One(*tx, "SELECT @@character_set_results"), "utf8mb4");
    auto added =
        tx->Exec("INSERT INTO `page_revision` (page,number,author,saved,name,body) VALUES (?,1,?,0,?,?)",
                 {"0123456789abcdef01234567", "writer", emoji, emoji + " body"});
    ASSERT_THAT(added, IsOk());
    ASSERT_THAT(tx->Commit(), IsOk());
  }
  {
    auto tx = handle_->Begin();
    ASSERT_THAT(tx, IsOk());
    EXPECT_EQ(One(*tx, "SELECT name FROM `page_revision` WHERE name=?", {emoji}), emoji);
    EXPECT_EQ(One(*tx, "SELECT body FROM `page_revision`"), emoji + " body");
  }
  // The same connection, back in the pool, speaks as before.
  EXPECT_EQ(One(*handle_, "SELECT CONNECTION_ID()"), connection_id);
  EXPECT_EQ(One(*handle_, "SELECT @@character_set_client"), own_client);
  EXPECT_EQ(One(*handle_, "SELECT @@collation_connection"), own_collation);
  // No transaction stays open on it: a change made now is seen by others at once.
  ASSERT_THAT(handle_->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES ('x','Event','n',false)"),
              IsOk());
  EXPECT_EQ(One(*admin_, "SELECT COUNT(*) FROM quillnest.`tag`"), "1");
}

TEST_F(TransactionTest, AConnectionLostMidwayFailsTheCommitAndIsNotReused) {
  auto tx = handle_->Begin();
  ASSERT_THAT(tx, IsOk());
  ASSERT_THAT(AddTag(*tx, "lost"), IsOk());
  const std::string id = One(*tx, "SELECT CONNECTION_ID()");
  ASSERT_THAT(admin_->Exec("KILL CONNECTION " + id), IsOk());
  EXPECT_TRUE(tx->Commit().has_value());
  // Read before `Tags()`, which needs a connection again and would raise the count. Zero shows
  // that the dead connection was discarded, not put back as idle.
  EXPECT_EQ(handle_->Stats().open, 0u);
  EXPECT_EQ(Tags(), "");
}

TEST_F(TransactionTest, BeginFailsWhenNoServerAnswers) {
  db::Options options = server_->ClientOptions();
  options.port = 1;  // nothing listens there
  auto opened = db::Open(options);
  // Opening succeeds with no server there, so the refusal first appears in `Begin()`.
  ASSERT_THAT(opened, IsOk());
  auto tx = opened.value()->Begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_NE(tx.error().message.find("refused"), std::string::npos) << tx.error().message;
}

}  // namespace
