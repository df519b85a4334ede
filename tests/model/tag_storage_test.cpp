/*
 * Runs Tag's Insert, Update and Delete against a real MariaDB server and reads the table back with
 * plain SQL. The tag methods take no connection argument, so the fixture puts a fresh handle in
 * server::Main.DB before each test. The rows are then checked without going through the model, so
 * a fault in Tag cannot hide itself.
 */
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "model/tag.hpp"
#include "server/server.hpp"
#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"
#include "support/main_guard.hpp"

using testsupport::IsOk;

namespace {

class TagStorageTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;  // Config and DB back as they were
  // The server is shared between tests, so the tables are emptied first; the row counts below rely
  // on that.
  void SetUp() override {
    auto& mariadb = testsupport::MariaDBServer::Shared();
    ASSERT_THAT(mariadb.Truncate(), IsOk());
    auto handle = db::Open(mariadb.ClientOptions());
    ASSERT_THAT(handle, IsOk());
    server::Main.DB = handle.value();
  }

  struct Row {
    std::string id, type, name, disabled;
  };
  // A failed query is recorded as a test failure and gives an empty list, so a test that expects
  // no rows still fails. Ordering by id makes the row indexes in the tests predictable.
  std::vector<Row> Rows() {
    std::vector<Row> rows;
    auto result = server::Main.DB->Query("SELECT id,type,name,disabled FROM `tag` ORDER BY id");
    EXPECT_THAT(result, IsOk());
    if (!result.ok()) return rows;
    while (result->Next()) {
      Row r;
      EXPECT_THAT(result->Scan(r.id, r.type, r.name, r.disabled), IsOk());
      rows.push_back(r);
    }
    return rows;
  }
};

TEST_F(TagStorageTest, InsertGivesAnEmptyIDANewIdentifierAndKeepsAGivenOne) {
  model::Tag fresh{"", "Location", "Harbour"};
  ASSERT_THAT(fresh.Insert(), IsOk());
  EXPECT_EQ(fresh.ID.size(), 24u);
  EXPECT_EQ(fresh.ID.find_first_not_of("0123456789abcdef"), std::string::npos);

  model::Tag given{"given-id", "Event", "Storm"};
  ASSERT_THAT(given.Insert(), IsOk());
  EXPECT_EQ(given.ID, "given-id");

  // The generated ID sorts first whatever its value: it starts with one of 0-9 or a-f, and
  // "given-id" starts with g.
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, fresh.ID);
  EXPECT_EQ(rows[0].type, "Location");
  EXPECT_EQ(rows[0].disabled, "0");
  EXPECT_EQ(rows[1].id, "given-id");
  EXPECT_EQ(rows[1].name, "Storm");
}

TEST_F(TagStorageTest, InvalidTagWritesNothingAndKeepsItsIDEmpty) {
  model::Tag bad{"", "location", "Harbour"};
  auto error = bad.Insert();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "invalid tag type");
  EXPECT_TRUE(bad.ID.empty());
  // 65 bytes is one over the longest valid name.
  model::Tag too_long{"x", "Source", std::string(65, 'n')};
  // With value_or, an Update that wrongly succeeds fails the comparison instead of reading an
  // empty result.
  EXPECT_EQ(too_long.Update().value_or(util::Error{}).message, "invalid length");
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TagStorageTest, DuplicateIDIsTheDatabasesErrorUnwrapped) {
  model::Tag a{"same", "Event", "One"};
  ASSERT_THAT(a.Insert(), IsOk());
  model::Tag b{"same", "Event", "Two"};
  auto error = b.Insert();
  ASSERT_TRUE(error);
  // Only a fragment is matched, since the rest of the message is the database's own wording.
  EXPECT_NE(error->message.find("Duplicate"), std::string::npos) << error->message;
}

TEST_F(TagStorageTest, UpdateOfAMissingRowSucceedsAndDeleteOfItFails) {
  model::Tag ghost{"ghost", "Character", "Nobody"};
  // Update does not report that no row matched, so a caller cannot use it to learn whether the tag
  // exists; Delete does report it.
  EXPECT_THAT(ghost.Update(), IsOk());
  auto error = ghost.Delete();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "tag not found");

  model::Tag kept{"kept", "Character", "Ada"};
  ASSERT_THAT(kept.Insert(), IsOk());
  kept.Type = "Source";
  kept.Name = "Ada's letters";
  ASSERT_THAT(kept.Update(), IsOk());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].type, "Source");
  EXPECT_EQ(rows[0].name, "Ada's letters");
  EXPECT_THAT(kept.Delete(), IsOk());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(TagStorageTest, DeleteRemovesAtMostOneRow) {
  // Two rows that share an id can only exist without the key: drop it for this test.
  auto& mariadb = testsupport::MariaDBServer::Shared();
  // The schema change goes through a second connection opened with the admin options, while the
  // rows are inserted through the one under test.
  auto admin = db::Open(mariadb.AdminOptions());
  ASSERT_THAT(admin, IsOk());
  auto dropped = admin.value()->Exec("ALTER TABLE `tag` DROP PRIMARY KEY");
  ASSERT_THAT(dropped, IsOk());
  for (const char* name : {"first", "second"}) {
    ASSERT_TRUE(server::Main.DB
                    ->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES ('twin','Event',?,false)",
                           {name})
                    .ok());
  }
  model::Tag twin{"twin", "Event", "x"};
  EXPECT_THAT(twin.Delete(), IsOk());
  EXPECT_EQ(Rows().size(), 1u);
  // Emptied before the key returns: had Delete removed neither twin, the two equal ids would make
  // ADD PRIMARY KEY fail, and later tests would run without the key.
  ASSERT_THAT(mariadb.Truncate(), IsOk());
  auto restored = admin.value()->Exec("ALTER TABLE `tag` ADD PRIMARY KEY (id)");
  ASSERT_THAT(restored, IsOk());
}

TEST_F(TagStorageTest, HostileNamesAreStoredAsData) {
  // The explicit length of 8 keeps the NUL and the four bytes after it, which a plain literal
  // would lose.
  const std::vector<std::string> names = {
      "'; DROP TABLE `tag`; --", "back\\slash", "quote\"s", std::string("nul\0byte", 8),
      "\xe2\x80\xa8 line separator", "<script>alert(1)</script>"};
  for (const auto& name : names) {
    model::Tag tag{"", "Source", name};
    ASSERT_THAT(tag.Insert(), IsOk()) << name;
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), names.size());
  // Rows come back in order of their generated ids, which need not follow insertion order, so both
  // lists are sorted before they are compared.
  std::vector<std::string> stored;
  for (const auto& r : rows) stored.push_back(r.name);
  std::sort(stored.begin(), stored.end());
  auto expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
}

}  // namespace
