// scripts/migrate.sh against a real MariaDB: today's tables upgraded with their rows, the
// schema and the upgrade files making the same tables, steps that fail half-way, and
// upgrade folders it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "scripts/script_site.hpp"

namespace {

namespace fs = std::filesystem;
using scripttest::Outcome;
using scripttest::ScriptSite;
using testing::HasSubstr;

// Upgrades like those that follow version 1: wider character sets for the tables of
// signed-in users, and a new table.
const std::map<std::string, std::string> kTwoUpgrades = {
    {"schema.sql", scripttest::Slurp(ScriptSite::VersionOneSchema())},
    {"schema/upgrades/0002-utf8mb4.sql",
     "ALTER TABLE `user` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;\n"
     "ALTER TABLE `session` MODIFY `user` VARCHAR(320) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL;\n"
     "ALTER TABLE `tag` CONVERT TO CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"},
    {"schema/upgrades/0003-page.sql",
     "-- Pages.\n"
     "CREATE TABLE IF NOT EXISTS `page` (\n"
     "  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,\n"
     "  `title` VARCHAR(255) NOT NULL,\n"
     "  PRIMARY KEY (`id`)\n"
     ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;"},
};

// GoogleTest builds a new fixture for each test, so each starts with a ScriptSite of its own: a
// temporary folder, and no databases left from the test before. That is why the tests can reuse
// names such as "site" and "project".
class MigrateTest : public testing::Test {
 protected:
  // The order matters to callers: the --config pair comes first, so that Refused can cut the list
  // to two entries and drop the --account pair.
  std::vector<std::string> Args(const std::string& database) {
    return {"--config", site_.Config(database), "--account", site_.Account()};
  }
  // Runs the script with the administrator's account. The exit status is left for the caller to
  // check, since several tests expect a failure.
  Outcome Migrate(const fs::path& root, const std::string& database) {
    return site_.Run(root, "migrate.sh", Args(database));
  }
  // A database made by version 1's schema.sql, with rows in each of its tables.
  void MakeVersionOne(const std::string& database) {
    // The database must exist before the schema is loaded, as LoadSql hands its name to the client
    // as the one to use.
    site_.CreateDatabase(database);
    site_.LoadSql(database, ScriptSite::VersionOneSchema());
    auto& admin = site_.Admin();
    const std::string prefix = "INSERT INTO `" + database + "`.";
    // Quotes, a backslash, a line break and multi-byte text are what a migration that copied rows
    // through SQL text could damage. They are bound as arguments, so they arrive unaltered here,
    // and the id is cut from the SHA1 of the name, which makes it the same in every run.
    for (const char* name : {"plain", "José", "quote ' and \\ backslash", "two\nlines", "日本語"}) {
      ScriptSite::Must(admin.Exec(
          prefix + "`tag` (id, type, name) VALUES (SUBSTR(SHA1(?), 1, 24), 'genre', ?)", {name, name}));
    }
    // The sixth tag, after the five above. The DataChange case counts on this total, so a tag
    // added or removed here changes its expected "6".
    ScriptSite::Must(admin.Exec(prefix + "`tag` VALUES ('00000000000000000000dead', 'genre', 'off', TRUE)"));
    // Pairs that differ in case or accent alone. An upgrade to a collation that takes them as
    // equal would make them clash under a unique key, or merge them in comparisons.
    for (const char* user : {"Bob", "BOB", "José", "Jose"}) {
      ScriptSite::Must(admin.Exec(prefix + "`user` VALUES (?, 'member')", {user}));
      ScriptSite::Must(admin.Exec(
          prefix + "`session` VALUES (SHA2(?, 256), CONCAT('wiki:', ?), 1700000000000000)", {user, user}));
    }
    ScriptSite::Must(admin.Exec(prefix + "`user` VALUES ('Admin', 'admin')"));
  }

  ScriptSite site_;
};

struct UpgradeCase {
  const char* name;
  const std::map<std::string, std::string>* files;  // none: this tree's schema files
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

class UpgradeFromVersionOne : public MigrateTest, public testing::WithParamInterface<UpgradeCase> {};

// Takes the rows before the first run and compares them after it, then runs the same command again
// and expects the records, rows and structure to be unchanged.
TEST_P(UpgradeFromVersionOne, KeepsEveryRowAndDoesNothingTheSecondTime) {
  const auto& param = GetParam();
  const fs::path root = param.files ? site_.Project("project", *param.files) : ScriptSite::SourceTree();
  const auto upgrades = ScriptSite::UpgradeFiles(root);
  // Versions count up from 1 without gaps, one for each upgrade file: two files give "3", and a
  // tree without upgrade files gives "1".
  const std::string newest = std::to_string(1 + upgrades.size());
  MakeVersionOne("site");
  // Upgrades may add columns; those of version 1 keep their values.
  const auto columns = site_.ColumnsOf("site");
  // Read through the column list taken before the migration, and again through that same list
  // afterwards, so a column or table that an upgrade adds doesn't count as a difference.
  const auto rows = site_.RowsOf("site", columns);

  const Outcome first = Migrate(root, "site");
  ASSERT_EQ(first.status, 0) << first;
  EXPECT_THAT(first.out, HasSubstr("database site has tables but no version record: taken as version 1"))
      << first;
  // Upgrade files start at version 2, hence i + 2: the first name in the sorted list brings the
  // database to version 2, the second to version 3.
  for (std::size_t i = 0; i < upgrades.size(); ++i) {
    EXPECT_THAT(first.out, HasSubstr("applied " + upgrades[i] + ": database site is at version " +
                                     std::to_string(i + 2)))
        << first;
  }
  // Values are compared as the hex of their stored bytes. Characters of up to three bytes are
  // encoded alike in utf8 and utf8mb4, so a conversion between the two passes, while a replaced or
  // re-encoded character fails.
  EXPECT_EQ(site_.RowsOf("site", columns), rows);
  const auto versions = site_.Versions("site");
  ASSERT_EQ(versions.size(), 1 + upgrades.size());
  // Versions joins the version and the step with a space: this is version 1 with the step "tables
  // found without a version record", not a count of tables.
  EXPECT_EQ(versions.front(), "1 tables found without a version record");
  const auto structure = site_.Structure("site");

  const Outcome second = Migrate(root, "site");
  ASSERT_EQ(second.status, 0) << second;
  // The whole output is compared, not a part of it, so an "applied" line in the second run would
  // fail the test.
  EXPECT_EQ(second.out, "migrate: database site is at version " + newest + ", up to date\n") << second;
  EXPECT_EQ(site_.Versions("site"), versions);
  EXPECT_EQ(site_.RowsOf("site", columns), rows);
  EXPECT_EQ(site_.Structure("site"), structure);

  // Without --config the configuration is the working directory's quillnest.json (as
  // the server reads it), unless the machine has one where the server looks first.
  if (!fs::exists("/etc/orvane/quillnest.json")) {
    // Config writes quillnest-site.json, a name the script wouldn't look for by itself. The copy
    // goes to the site's folder because Run uses that as the working directory.
    fs::copy_file(site_.Config("site"), site_.folder() / "quillnest.json");
    const Outcome found = site_.Run(root, "migrate.sh", {"--account", site_.Account()});
    EXPECT_EQ(found.status, 0) << found;
    EXPECT_THAT(found.out, HasSubstr("up to date")) << found;
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, UpgradeFromVersionOne,
                         testing::Values(UpgradeCase{"ThisTree", nullptr},
                                         UpgradeCase{"TwoUpgrades", &kTwoUpgrades}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new database gets schema.sql whole; one made by version 1's schema, and one made by
// today's schema.sql by hand (no version record), get the upgrade files. All three must
// end with the same tables, or schema.sql and the upgrade files have drifted apart.
struct DriftCase {
  const char* name;
  const std::map<std::string, std::string>* files;
  // False for the case that proves the comparison can fail: there the test demands a difference
  // instead of equality.
  bool same;
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class SchemaAndUpgrades : public MigrateTest, public testing::WithParamInterface<DriftCase> {};

TEST_P(SchemaAndUpgrades, MakeTheSameTables) {
  const auto& param = GetParam();
  const fs::path root = param.files ? site_.Project("project", *param.files) : ScriptSite::SourceTree();
  site_.CreateDatabase("fresh");
  const Outcome fresh = Migrate(root, "fresh");
  ASSERT_EQ(fresh.status, 0) << fresh;
  EXPECT_THAT(fresh.out, HasSubstr("database fresh was empty: applied schema.sql, now at version")) << fresh;

  MakeVersionOne("upgraded");
  const Outcome upgraded = Migrate(root, "upgraded");
  ASSERT_EQ(upgraded.status, 0) << upgraded;

  site_.CreateDatabase("by_hand");
  // With tables but no version record, this database is taken as version 1, so the upgrade files
  // run over tables that may already have their changes. An upgrade file must therefore tolerate
  // being applied to today's schema.sql.
  site_.LoadSql("by_hand", root / "schema.sql");
  const Outcome by_hand = Migrate(root, "by_hand");
  ASSERT_EQ(by_hand.status, 0) << by_hand;

  const std::string newest = std::to_string(1 + ScriptSite::UpgradeFiles(root).size());
  EXPECT_EQ(site_.Version("fresh"), newest);
  EXPECT_EQ(site_.Version("upgraded"), newest);
  EXPECT_EQ(site_.Version("by_hand"), newest);
  const auto expected = site_.Structure("fresh");
  // Two empty lists would compare equal, so without this a Structure that found nothing would pass
  // as agreement.
  ASSERT_FALSE(expected.empty());
  if (param.same) {
    EXPECT_EQ(site_.Structure("upgraded"), expected)
        << "schema.sql (-) and version 1 with the upgrade files (+) differ:\n"
        << scripttest::Difference(expected, site_.Structure("upgraded"));
    EXPECT_EQ(site_.Structure("by_hand"), expected)
        << "schema.sql (-) and schema.sql with the upgrade files again (+) differ:\n"
        << scripttest::Difference(expected, site_.Structure("by_hand"));
  } else {
    // Here "fresh" has version 1's tables though it is recorded as version 3, while "upgraded" has
    // the converted `tag` and the new `page`. Structure quotes names with QUOTE, so the search for
    // 'tag' with its quotes matches that whole name.
    const auto difference = scripttest::Difference(expected, site_.Structure("upgraded"));
    EXPECT_THAT(difference, HasSubstr("'tag'"));
    EXPECT_THAT(difference, HasSubstr("'page'"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, SchemaAndUpgrades,
                         // The second: upgrade files whose changes schema.sql lacks.
                         testing::Values(DriftCase{"ThisTree", nullptr, true},
                                         DriftCase{"DriftIsFound", &kTwoUpgrades, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A step that fails half-way stays unrecorded and runs whole once mended: what a table
// change did before the failure stays (MariaDB commits it at once, and the step's IF NOT
// EXISTS forms make it safe again); data changes roll back with the step.
struct HalfWayCase {
  const char* name;
  const char* broken;
  const char* mended;
  // The query names the database `site` itself, as it runs on the administrator's connection and
  // not on one opened for that database.
  const char* kept_query;  // counts what the broken step's first statement left
  const char* kept_after_failure;
  const char* kept_after_mending;
};
void PrintTo(const HalfWayCase& c, std::ostream* os) { *os << c.name; }

class AStepThatFails : public MigrateTest, public testing::WithParamInterface<HalfWayCase> {};

// Runs a broken step, checks what it left, then replaces the file under the same name and runs
// again. The version stays at 1 in between, which is what makes the second run pick the step up.
TEST_P(AStepThatFails, IsAppliedWholeOnTheNextRun) {
  const auto& param = GetParam();
  auto files =
      std::map<std::string, std::string>{{"schema.sql", scripttest::Slurp(ScriptSite::VersionOneSchema())},
                                         {"schema/upgrades/0002-step.sql", param.broken}};
  const fs::path root = site_.Project("project", files);
  MakeVersionOne("site");

  const Outcome failed = Migrate(root, "site");
  EXPECT_NE(failed.status, 0) << failed;
  EXPECT_THAT(failed.err,
              HasSubstr("0002-step.sql failed on database site (see above), which stays at version 1"))
      << failed;
  EXPECT_THAT(failed.err, HasSubstr("at line 2")) << "the client's line numbers are the file's: " << failed;
  EXPECT_EQ(site_.Versions("site"), std::vector<std::string>{"1 tables found without a version record"});
  // "1" for the table change, since the first ALTER was committed before the second failed; "0"
  // for the data change, since its UPDATE was rolled back.
  EXPECT_EQ(site_.Column(param.kept_query), std::vector<std::string>{param.kept_after_failure});

  scripttest::WriteFile(root / "schema/upgrades/0002-step.sql", param.mended);
  const Outcome mended = Migrate(root, "site");
  ASSERT_EQ(mended.status, 0) << mended;
  EXPECT_THAT(mended.out, HasSubstr("applied 0002-step.sql: database site is at version 2")) << mended;
  EXPECT_EQ(site_.Versions("site").back(), "2 0002-step.sql");
  // For the table change, the first ALTER finds its column and does nothing, and the second adds
  // another: 2. For the data change all six tags now end in "!". A name changed twice would match
  // as well, so it is the earlier "0" that proves the rollback.
  EXPECT_EQ(site_.Column(param.kept_query), std::vector<std::string>{param.kept_after_mending});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AStepThatFails,
    testing::Values(HalfWayCase{"TableChange",
                                "ALTER TABLE `tag` ADD COLUMN IF NOT EXISTS `note` VARCHAR(64) NULL;\n"
                                "ALTER TABLE `missing` ADD COLUMN IF NOT EXISTS `note` VARCHAR(64) NULL;\n",
                                "ALTER TABLE `tag` ADD COLUMN IF NOT EXISTS `note` VARCHAR(64) NULL;\n"
                                "ALTER TABLE `user` ADD COLUMN IF NOT EXISTS `note` VARCHAR(64) NULL;\n",
                                "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'site' "
                                "AND COLUMN_NAME = 'note'",
                                "1", "2"},
                    HalfWayCase{"DataChange",
                                "UPDATE `tag` SET `name` = CONCAT(`name`, '!');\n"
                                "INSERT INTO `missing` VALUES (1);\n",
                                "UPDATE `tag` SET `name` = CONCAT(`name`, '!');\n",
                                "SELECT COUNT(*) FROM `site`.`tag` WHERE `name` LIKE '%!'", "0", "6"}),
    [](const auto& info) { return std::string(info.param.name); });

// Refusals that leave the database as it was: no version table, no table changed.
struct RefusalCase {
  const char* name;
  std::map<std::string, std::string> upgrades;
  // False leaves out --account, so the script has the application's account from the
  // configuration, which CreateDatabase grants SELECT, INSERT, UPDATE and DELETE but not CREATE or
  // ALTER.
  bool administrator;
  const char* says;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refused : public MigrateTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, ChangesNothing) {
  const auto& param = GetParam();
  auto files = param.upgrades;
  files["schema.sql"] = scripttest::Slurp(ScriptSite::VersionOneSchema());
  const fs::path root = site_.Project("project", files);
  MakeVersionOne("site");
  // Structure covers every table, schema_version included, whereas Rows skips that one. A version
  // table created before the refusal therefore shows up here and not in the rows.
  const auto structure = site_.Structure("site");
  const auto rows = site_.Rows("site");

  auto args = Args("site");
  // Keeps "--config" and its path, and drops "--account" and its path.
  if (!param.administrator) args.resize(2);
  const Outcome refused = site_.Run(root, "migrate.sh", args);
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_THAT(refused.err, HasSubstr(param.says)) << refused;
  EXPECT_EQ(site_.Structure("site"), structure);
  EXPECT_EQ(site_.Rows("site"), rows);
}

// A valid step that would add a column to `tag`. In the Gap case, 0002 could be applied before the
// missing 3 is noticed; the unchanged structure shows that the folder is checked first.
const char* const kStep = "ALTER TABLE `tag` ADD COLUMN IF NOT EXISTS `note` VARCHAR(64) NULL;\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        RefusalCase{"Gap",
                    {{"schema/upgrades/0002-a.sql", kStep}, {"schema/upgrades/0004-b.sql", kStep}},
                    true,
                    "holds no upgrade file for version 3"},
        RefusalCase{"TwoFilesForOneVersion",
                    {{"schema/upgrades/0002-a.sql", kStep}, {"schema/upgrades/0002-b.sql", kStep}},
                    true,
                    "two upgrade files for version 2"},
        RefusalCase{
            "VersionOne", {{"schema/upgrades/0001-a.sql", kStep}}, true, "upgrade files start at 0002"},
        RefusalCase{
            "Misnamed", {{"schema/upgrades/2-a.sql", kStep}}, true, "upgrade files are named NNNN-name.sql"},
        RefusalCase{"AccountThatMayNotAlterTables",
                    {{"schema/upgrades/0002-a.sql", kStep}},
                    false,
                    "CREATE command denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the same --check command before and after a migration: behind gives a failing exit status
// and a message on stderr, up to date gives 0 and a line on stdout.
TEST_F(MigrateTest, CheckSaysWhetherTheDatabaseIsBehindAndChangesNothing) {
  const fs::path root = site_.Project("project", kTwoUpgrades);
  MakeVersionOne("site");
  const auto structure = site_.Structure("site");
  // The application's account: a check needs no right to change tables.
  const std::vector<std::string> check = {"--check", "--config", site_.Config("site")};

  const Outcome behind = site_.Run(root, "migrate.sh", check);
  EXPECT_NE(behind.status, 0) << behind;
  EXPECT_THAT(behind.err, HasSubstr("database site is at version 1 and this program needs version 3"))
      << behind;
  EXPECT_EQ(site_.Structure("site"), structure);

  ASSERT_EQ(Migrate(root, "site").status, 0);
  const Outcome current = site_.Run(root, "migrate.sh", check);
  EXPECT_EQ(current.status, 0) << current;
  EXPECT_EQ(current.out, "migrate: database site is at version 3; this program needs version 3\n");
}

TEST_F(MigrateTest, RefusesToRunBesideAnotherMigration) {
  MakeVersionOne("site");
  // The lock that a migration or restore of "site" holds, held by a session of our own
  // (one connection, so that the release below comes from the same session).
  auto options = testsupport::MariaDBServer::Shared().AdminOptions();
  // A lock from GET_LOCK ends with its session, so the connection has to stay open while idle
  // between the two statements.
  options.max_idle = 1;
  options.max_open = 1;
  auto holder = ScriptSite::Must(db::Open(options));
  // The server evaluates this expression, giving the SHA1 of "quillnest-schema:site". It must
  // match the name the script builds, or the two would hold different locks and the migration
  // would go ahead.
  const std::string lock = "SHA1(CONCAT('quillnest-schema:', 'site'))";
  // The timeout of 0 means no waiting. DO discards the function's result, so the 0 is the count of
  // affected rows; that the lock is held shows in the refusal below.
  ASSERT_EQ(ScriptSite::Must(holder->Exec("DO GET_LOCK(" + lock + ", 0)")), 0u);

  const Outcome refused = Migrate(ScriptSite::SourceTree(), "site");
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_THAT(refused.err, HasSubstr("another migration or restore of database site is running")) << refused;
  // The lock must be taken before the version table is created, so a refused run leaves no trace
  // of itself.
  EXPECT_THAT(site_.Tables("site"), testing::Not(testing::Contains("schema_version")));

  // The same command succeeds once the lock is released, which shows that the lock alone stood in
  // its way.
  ASSERT_EQ(ScriptSite::Must(holder->Exec("DO RELEASE_LOCK(" + lock + ")")), 0u);
  const Outcome done = Migrate(ScriptSite::SourceTree(), "site");
  EXPECT_EQ(done.status, 0) << done;
}

}  // namespace
