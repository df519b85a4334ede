// schema/upgrades/0002-users-sessions-utf8mb4.sql: a database made by the version 1
// schema is taken to the tables of today's schema.sql, every row kept, and applying the
// file again changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/mariadb_server.hpp"
#include "support/status_matchers.hpp"
#include "util/file.hpp"

using testsupport::IsOk;

namespace {

using testsupport::MariaDBServer;

// A database apart from `quillnest`, so that the upgraded tables can be compared with the ones
// there.
constexpr std::string_view kScratch = "quillnest_upgrade_0002";

// The two tables as version 1 of schema.sql made them.
constexpr std::string_view kVersion1[] = {
    "CREATE TABLE `user` (\n"
    "  `id` VARCHAR(255) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,\n"
    "  `role` VARCHAR(64) NOT NULL DEFAULT 'member',\n"
    "  PRIMARY KEY (`id`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci",
    "CREATE TABLE `session` (\n"
    "  `digest` CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,\n"
    "  `user` VARCHAR(320) CHARACTER SET utf8 COLLATE utf8_bin NOT NULL,\n"
    "  `time` BIGINT NOT NULL,\n"
    "  PRIMARY KEY (`digest`),\n"
    "  KEY `session_time` (`time`)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci",
};

// The statements of an SQL file: "--" comment lines dropped, split at each ";".
std::vector<std::string> Statements(const std::string& text) {
  // Each line gets its newline back, so a statement may span lines: "-- x\nA\nB;\n" gives the
  // single entry "A\nB". Text after the last ";" is not returned. The split knows nothing of
  // quoting, so a ";" inside a literal would also cut, and a comment is dropped only when "--"
  // starts the line.
  std::vector<std::string> statements;
  std::string current;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then passes the size and
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("--")) continue;
    for (char c : line + "\n") {
      if (c != ';') {
        current.push_back(c);
        continue;
      }
      statements.push_back(current);
      current.clear();
    }
  }
  return statements;
}

// Returns one value from the first row as text: the second column when there are two, otherwise
// the only one.
std::string One(db::DB& handle, std::string_view query) {
  auto rows = handle.Query(query);
  EXPECT_THAT(rows, IsOk());
  // EXPECT records a failure but carries on, so the result must be checked again before it is
  // used.
  if (!rows.ok() || !rows->Next()) return "(no row)";
  std::string first, second;
  // SHOW CREATE TABLE gives the name, then the statement.
  if (rows->ColumnCount() == 2) {
    EXPECT_THAT(rows->Scan(first, second), IsOk());
    return second;
  }
  EXPECT_THAT(rows->Scan(first), IsOk());
  return first;
}

// Keeps the rows in the order the query gives them, so a query with several rows needs an ORDER BY
// to be comparable. A failed query is recorded as a test failure and yields an empty list.
std::vector<std::pair<std::string, std::string>> Pairs(db::DB& handle, std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto rows = handle.Query(query);
  EXPECT_THAT(rows, IsOk());
  if (!rows.ok()) return pairs;
  while (rows->Next()) {
    std::string a, b;
    EXPECT_THAT(rows->Scan(a, b), IsOk());
    pairs.emplace_back(a, b);
  }
  return pairs;
}

TEST(UsersSessionsUtf8mb4Upgrade, KeepsEveryRowMatchesTheSchemaAndMayRunTwice) {
  auto& mariadb = MariaDBServer::Shared();
  auto admin = db::Open(mariadb.AdminOptions()).value();
  // A failed ASSERT leaves the test before its final DROP, so a database from an aborted run may
  // still be there.
  ASSERT_THAT(admin->Exec("DROP DATABASE IF EXISTS `" + std::string(kScratch) + "`"), IsOk());
  ASSERT_THAT(admin->Exec("CREATE DATABASE `" + std::string(kScratch) +
                          "` CHARACTER SET utf8 COLLATE utf8_general_ci"),
              IsOk());
  db::Options options = mariadb.AdminOptions();
  // With the scratch database selected, the unqualified table names in the old definitions and in
  // the upgrade resolve there and not in `quillnest`.
  options.database = kScratch;
  auto old = db::Open(options).value();
  for (std::string_view table : kVersion1) ASSERT_THAT(old->Exec(table), IsOk());
  // Names that differ in letter case or accents only are distinct rows and stay so.
  const std::vector<std::pair<std::string, std::string>> users = {
      {"Alice", "admin"}, {"José", "member"}, {"Jose", "blocked"}, {"alice", "member"}, {"日本語", "member"}};
  for (const auto& [id, role] : users) {
    ASSERT_THAT(old->Exec("INSERT INTO `user` (id, role) VALUES (?, ?)", {id, role}), IsOk());
  }
  // The digest is exactly 64 characters, the full width of its column, and the user holds an
  // accented letter, so the session table also has non-ASCII text to carry over.
  ASSERT_THAT(old->Exec("INSERT INTO `session` (digest, user, time) VALUES (?, ?, 5)",
                        {std::string(64, 'a'), "wiki:José"}),
              IsOk());
  // What version 1 refused.
  EXPECT_FALSE(old->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"Ann😀"}).ok());

  auto upgrade =
      util::ReadFile(std::string(QUILLNEST_SOURCE_DIR) + "/schema/upgrades/0002-users-sessions-utf8mb4.sql");
  ASSERT_THAT(upgrade, IsOk());
  const auto statements = Statements(*upgrade);
  // Guards the loop below: with an empty list it would apply nothing.
  ASSERT_EQ(statements.size(), 2u);
  // The second round applies the same statements to tables that are already upgraded and expects
  // identical rows and definitions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first application" : "second application");
    auto handle = db::Open(options).value();
    for (const auto& statement : statements) ASSERT_THAT(handle->Exec(statement), IsOk()) << statement;
    // The expected order is by byte value: capitals come before small letters, so "alice" follows
    // both J names, and "Jose" precedes "José" because e is 0x65 while é starts with 0xC3.
    EXPECT_EQ(Pairs(*handle, "SELECT id, role FROM `user` ORDER BY id"),
              (std::vector<std::pair<std::string, std::string>>{{"Alice", "admin"},
                                                                {"Jose", "blocked"},
                                                                {"José", "member"},
                                                                {"alice", "member"},
                                                                {"日本語", "member"}}));
    EXPECT_EQ(Pairs(*handle, "SELECT digest, user FROM `session`"),
              (std::vector<std::pair<std::string, std::string>>{{std::string(64, 'a'), "wiki:José"}}));
    // The same tables as a new database made by schema.sql has.
    for (std::string_view table : {"user", "session"}) {
      // SHOW CREATE TABLE prints the table name without its database, so the texts from the two
      // databases can be compared directly. That covers column types, defaults, keys and character
      // sets at once.
      EXPECT_EQ(One(*handle, "SHOW CREATE TABLE `" + std::string(table) + "`"),
                One(*admin, "SHOW CREATE TABLE `quillnest`.`" + std::string(table) + "`"));
    }
  }

  auto handle = db::Open(options).value();
  ASSERT_THAT(handle->Exec("INSERT INTO `user` (id, role) VALUES (?, 'member')", {"Ann😀"}), IsOk());
  // 41 6E 6E is "Ann" and F0 9F 98 80 is the emoji in four-byte UTF-8. Checking the stored bytes
  // shows that the symbol was not replaced by a question mark on the way in.
  EXPECT_EQ(One(*handle, "SELECT HEX(id) FROM `user` WHERE id = 'Ann😀'"), "416E6EF09F9880");
  // The server is shared with other tests, so the scratch database is removed once the checks are
  // done.
  ASSERT_THAT(admin->Exec("DROP DATABASE `" + std::string(kScratch) + "`"), IsOk());
}

}  // namespace
