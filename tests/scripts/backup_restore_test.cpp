// scripts/backup.sh and scripts/restore.sh against a real MariaDB: a backup taken while
// writes go on holds every write acknowledged before it began, in one consistent
// snapshot; a failed backup leaves no file; a damaged dump changes nothing; pages are
// overwritten only with --force.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scripts/script_site.hpp"

namespace {

namespace fs = std::filesystem;
using scripttest::Outcome;
using scripttest::ScriptSite;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Runs the real scripts on databases of its own and gives the tests their shared steps. Backup and
// Restore hand back the outcome unchecked, since many tests expect a failure.
class BackupTest : public testing::Test {
 protected:
  // A database as the run command makes it (this tree's schema), with a few rows.
  void MakeSite(const std::string& database, const fs::path& root = ScriptSite::SourceTree()) {
    site_.CreateDatabase(database);
    // Needs the database to exist already, as the script only fills it with tables.
    const Outcome made =
        site_.Run(root, "migrate.sh", {"--config", site_.Config(database), "--account", site_.Account()});
    ASSERT_EQ(made.status, 0) << made;
    // Accents, quotes and a backslash have to come through dump and load unchanged, which the
    // later comparisons of rows would notice. The values are bound, and only the database name is
    // spliced into the statement.
    for (const char* user : {"Bob", "José", "quote ' and \\ backslash"}) {
      ScriptSite::Must(site_.Admin().Exec(
          "INSERT INTO `" + database + "`.`user` (id, role) VALUES (?, 'member')", {user}));
    }
  }
  Outcome Backup(const std::string& database, const fs::path& file,
                 const fs::path& root = ScriptSite::SourceTree()) {
    // The application's own account: a backup needs nothing more.
    return site_.Run(root, "backup.sh", {"--config", site_.Config(database), file.string()});
  }
  // Unlike Backup it also passes --account, as the migration does. Without force the script is
  // expected to refuse a database that holds pages.
  Outcome Restore(const std::string& database, const fs::path& file, bool force = false,
                  const fs::path& root = ScriptSite::SourceTree()) {
    std::vector<std::string> args = {"--config", site_.Config(database), "--account", site_.Account()};
    if (force) args.push_back("--force");
    args.push_back(file.string());
    return site_.Run(root, "restore.sh", args);
  }
  // Files in the temporary folder that a backup left beside its target.
  std::vector<std::string> Partials() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(site_.folder())) {
      // The marker may stand anywhere in the name, so the target's own name does not matter.
      if (entry.path().filename().string().find(".partial.") != std::string::npos) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  ScriptSite site_;
};

// Writers like members saving: each inserts a tag and then a session row, one statement
// at a time through the application's account, and counts what the server acknowledged.
class Writers {
 public:
  // Six digits at most, which keeps Id within its eight.
  static constexpr int kLimit = 200000;  // rows per writer, at most

  // The threads start in the constructor's body, when all members, also those declared after
  // threads_, are initialised. Each thread owns a handle of its own. acked_ gets its full size up
  // front because atomics cannot be moved by a growing vector.
  Writers(ScriptSite& site, const std::string& database, int count) : acked_(count) {
    for (int writer = 0; writer < count; ++writer) {
      threads_.emplace_back([this, handle = site.Open(database), writer] { Write(*handle, writer); });
    }
  }
  // Joins before the members go. Destroying a thread that is still joinable would end the whole
  // program, for instance when an ASSERT leaves the test early.
  ~Writers() { Stop(); }

  // Padded to a fixed width, so sorting as text is sorting by number: writer 2, row 7 gives
  // "w2-00000007". The padding needs a number of at most eight digits, as 8 minus a larger size
  // would wrap around.
  static std::string Id(int writer, std::int64_t row) {
    std::string number = std::to_string(row);
    return "w" + std::to_string(writer) + "-" + std::string(8 - number.size(), '0') + number;
  }
  // The same ID filled up with zeros to 64 characters: 11 from the ID and 53 zeros for a one-digit
  // writer.
  static std::string Digest(int writer, std::int64_t row) {
    const std::string id = Id(writer, row);
    return id + std::string(64 - id.size(), '0');
  }

  // The counters are read one after another while the writers go on, so this is no single moment.
  // Each value is still a true lower bound for its writer, and that is all the test needs.
  std::vector<std::int64_t> Acked() const {
    std::vector<std::int64_t> counts;
    for (const auto& count : acked_) counts.push_back(count.load());
    return counts;
  }
  // Can be called twice, by the test and again by the destructor: threads already joined are
  // skipped.
  void Stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::string failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void Write(db::DB& handle, int writer) {
    for (std::int64_t row = 0; row < kLimit && !stop_; ++row) {
      // The tag has to come before the session. A snapshot can then hold a tag whose session is
      // still to come, but not the reverse, and the test relies on that.
      auto tag = handle.Exec("INSERT INTO `tag` (id, type, name) VALUES (?, 'genre', ?)",
                             {Id(writer, row), "saved"});
      // After a failed tag no session is tried. The tag's error takes its place, so one check
      // below covers both statements.
      auto session =
          tag ? handle.Exec("INSERT INTO `session` (`digest`, `user`, `time`) VALUES (?, 'wiki:Writer', ?)",
                            {Digest(writer, row), row})
              : util::Result<std::uint64_t>(tag.error());
      if (!session) {
        // Writers can fail at the same moment, hence the lock. The last message stays, and this
        // writer stops.
        std::lock_guard lock(mutex_);
        failure_ = session.error().message;
        return;
      }
      // Raised only once both inserts are acknowledged: a count of 20 means that rows 0 to 19 are
      // in both tables.
      acked_[writer] = row + 1;
    }
  }

  // One counter per writer, changed by that writer alone and read by the test's thread.
  std::vector<std::atomic<std::int64_t>> acked_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mutex_;
  std::string failure_;
};

// The parameter is the target's file name, and its ending decides between a plain and a gzip dump.
class BackupWhileWriting : public BackupTest, public testing::WithParamInterface<const char*> {};

TEST_P(BackupWhileWriting, HoldsEveryAcknowledgedWriteInOneSnapshot) {
  constexpr int kWriters = 4;
  MakeSite("site");
  const fs::path file = site_.folder() / GetParam();
  Writers writers(site_, "site", kWriters);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Twenty rows from each writer make sure there are acknowledged writes to lose before the backup
  // begins.
  auto started = [&] {
    for (auto count : writers.Acked()) {
      if (count < 20) return false;
    }
    return true;
  };
  // Also ends on a writer's failure or after 30 seconds, so a broken server fails the test instead
  // of hanging it.
  while (!started() && writers.failure().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(started()) << writers.failure();

  // The order matters: these counts are final before the backup starts, so the dump must hold at
  // least that many rows. The counts taken right after it show whether writing really went on
  // meanwhile.
  const auto before = writers.Acked();
  const Outcome backup = Backup("site", file);
  const auto after = writers.Acked();
  writers.Stop();
  ASSERT_EQ(backup.status, 0) << backup;
  ASSERT_EQ(writers.failure(), "");
  EXPECT_THAT(backup.out, HasSubstr("backup: wrote " + file.string())) << backup;
  std::int64_t during = 0;
  for (int writer = 0; writer < kWriters; ++writer) during += after[writer] - before[writer];
  // With no write in that time the test would prove nothing about a backup under load.
  EXPECT_GT(during, 0) << "no write was acknowledged while the backup ran";
  EXPECT_EQ(Partials(), std::vector<std::string>{});
  const std::string bytes = scripttest::Slurp(file);
  if (file.extension() == ".gz") {
    // The two bytes that open a gzip file.
    EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
  } else {
    EXPECT_THAT(bytes.substr(0, 200), HasSubstr("-- MariaDB dump"));
  }

  site_.CreateDatabase("restored");
  // Listed after the target was created, so any further database found later was left by the
  // restore.
  const auto databases = site_.Databases();
  const Outcome restore = Restore("restored", file);
  ASSERT_EQ(restore.status, 0) << restore;
  EXPECT_THAT(restore.out, HasSubstr("restore: database restored now holds the tables of")) << restore;
  EXPECT_THAT(restore.out, testing::Not(HasSubstr("before are in the database")))
      << "an empty database has nothing to keep";
  EXPECT_EQ(site_.Databases(), databases);
  EXPECT_EQ(site_.Structure("restored"), site_.Structure("site"));
  EXPECT_EQ(site_.Versions("restored"), site_.Versions("site"));
  // The two tables the writers fill are left out here, because site kept gaining rows after the
  // snapshot. They are checked one writer at a time below.
  EXPECT_EQ(site_.Rows("restored", {"tag", "session"}), site_.Rows("site", {"tag", "session"}));

  for (int writer = 0; writer < kWriters; ++writer) {
    SCOPED_TRACE("writer " + std::to_string(writer));
    // The dash ends the writer's number, so the pattern for writer 1 would not take in a writer
    // 10.
    const std::string like = "w" + std::to_string(writer) + "-%";
    const auto tags = site_.Column("SELECT id FROM `restored`.`tag` WHERE id LIKE ? ORDER BY id", {like});
    const auto sessions =
        site_.Column("SELECT digest FROM `restored`.`session` WHERE digest LIKE ? ORDER BY digest", {like});
    // Each writer's rows up to where the snapshot was taken, with no gaps...
    ASSERT_GE(static_cast<std::int64_t>(tags.size()), before[writer])
        << "writes acknowledged before the backup are missing";
    // IDs sort by row, so position and row number must agree: a lost row 5 would put row 6 at
    // index 5 and fail there.
    for (std::size_t row = 0; row < tags.size(); ++row) ASSERT_EQ(tags[row], Writers::Id(writer, row));
    for (std::size_t row = 0; row < sessions.size(); ++row)
      ASSERT_EQ(sessions[row], Writers::Digest(writer, row));
    // ...and in both tables at one moment: the tag of a row is written before its session.
    EXPECT_TRUE(sessions.size() == tags.size() || sessions.size() + 1 == tags.size())
        << tags.size() << " tags and " << sessions.size() << " sessions";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BackupWhileWriting, testing::Values("site.sql", "site.sql.gz"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the file
                           // name itself cannot serve.
                           return std::string(info.param).ends_with(".gz") ? "Gzip" : "Plain";
                         });

// The name is more than a label: the test compares it to choose which fault to set up. The text in
// says must appear in the script's error output.
struct FailedBackupCase {
  const char* name;
  const char* file;
  const char* says;
};
// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const FailedBackupCase& c, std::ostream* os) { *os << c.name; }

class AFailedBackup : public BackupTest, public testing::WithParamInterface<FailedBackupCase> {};

TEST_P(AFailedBackup, LeavesTheEarlierFileAsItWas) {
  const auto& param = GetParam();
  MakeSite("site");
  std::string config = site_.Config("site");
  if (std::string(param.name) == "ServerNotAnswering") {
    config = site_.Config("site", static_cast<std::uint16_t>(testsupport::FreeLoopbackPort()));
  } else {
    // A view whose table is gone: mariadb-dump fails after it has written the tables.
    ScriptSite::Must(site_.Admin().Exec("CREATE TABLE `site`.`gone` (a INT)"));
    // The view has to be made while its table exists, as the server refuses a view on a missing
    // one. The drop comes after it.
    ScriptSite::Must(site_.Admin().Exec("CREATE VIEW `site`.`zz_broken` AS SELECT a FROM `site`.`gone`"));
    ScriptSite::Must(site_.Admin().Exec("DROP TABLE `site`.`gone`"));
  }
  const fs::path file = site_.folder() / param.file;
  // Stands for a backup from an earlier run. Finding exactly this text again shows that the target
  // was not touched before the dump was complete.
  scripttest::WriteFile(file, "an earlier backup\n");

  const Outcome failed =
      site_.Run(ScriptSite::SourceTree(), "backup.sh", {"--config", config, file.string()});
  EXPECT_NE(failed.status, 0) << failed;
  EXPECT_THAT(failed.err, HasSubstr(param.says)) << failed;
  EXPECT_EQ(scripttest::Slurp(file), "an earlier backup\n");
  EXPECT_EQ(Partials(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, AFailedBackup,
                         testing::Values(FailedBackupCase{"ServerNotAnswering", "site.sql",
                                                          "cannot connect to the database server"},
                                         FailedBackupCase{
                                             "DumpFailsHalfWay", "site.sql.gz",
                                             "mariadb-dump failed (exit status 2), no backup written"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged dumps, each made from a good one.
std::string FirstHalfOfTheLines(const std::string& text) {
  // Cuts just after the first newline at or past the middle. Four lines of one letter are 8 bytes:
  // the search starts at 4, finds the newline at 5 and keeps 6 bytes, three whole lines. Without a
  // newline there, npos + 1 wraps to 0 and the result is empty.
  std::size_t cut = text.size() / 2;
  return text.substr(0, text.find('\n', cut) + 1);
}

TEST_F(BackupTest, ADamagedDumpChangesNothing) {
  MakeSite("site");
  ScriptSite::Must(site_.Admin().Exec(
      "INSERT INTO `site`.`tag` (id, type, name) VALUES ('00000000000000000000beef', 'genre', 'kept')"));
  const fs::path good = site_.folder() / "good.sql";
  ASSERT_EQ(Backup("site", good).status, 0);
  const std::string dump = scripttest::Slurp(good);
  // Leaves the packed file in the folder as well as returning its bytes, and good.sql.gz is
  // restored from there at the end. It throws because ASSERT macros work only in functions that
  // return void.
  const auto gzip = [&](const std::string& name, const std::string& text) {
    scripttest::WriteFile(site_.folder() / "plain.tmp", text);
    const Outcome done = site_.Bash(R"(gzip -c plain.tmp >"$1")", {name});
    if (done.status != 0) throw std::runtime_error(done.err);
    return scripttest::Slurp(site_.folder() / name);
  };
  const std::string good_gzip = gzip("good.sql.gz", dump);
  // A fixed seed gives the same garbage on each run.
  std::mt19937 random(32);
  std::string garbage(4096, '\0');
  for (auto& byte : garbage) byte = static_cast<char>(random());
  // Found only because a tag was inserted above. An empty table would have no INSERT to break.
  const std::size_t first_insert = dump.find("INSERT INTO `tag`");
  ASSERT_NE(first_insert, std::string::npos);
  // Just past the first blank line, so the USE statement lands behind the dump's opening lines and
  // the file still starts like a real dump.
  const std::size_t after_opening = dump.find("\n\n") + 2;

  struct Damage {
    const char* name;
    std::string text;
    const char* says;
  };
  // The cuts differ in what gives them away. A halved gzip file fails to unpack, while the gzip of
  // a cut dump unpacks well and only its contents are incomplete. Cutting at a line end leaves no
  // broken statement behind, so the missing end itself has to be noticed.
  const std::vector<Damage> damages = {
      {"TruncatedGzip", good_gzip.substr(0, good_gzip.size() / 2), "is a damaged gzip file"},
      {"GzipOfACutOffDump", gzip("cut.sql.gz", FirstHalfOfTheLines(dump)), "is cut short"},
      {"CutOffAtALine", FirstHalfOfTheLines(dump), "is cut short"},
      {"CutOffInALine", dump.substr(0, dump.size() - 10), "is cut short"},
      {"Garbage", garbage, "is not a dump that mariadb-dump wrote"},
      {"Empty", "", "is not a dump that mariadb-dump wrote"},
      // Whole, but a statement in the middle fails: the load into the scratch database stops.
      {"BrokenStatement",
       dump.substr(0, first_insert) + "INSERT INTO `tag` VALUES (((;\n" + dump.substr(first_insert),
       "the dump did not load"},
      // A dump made with --databases would load into the database it names.
      {"NamesADatabase", dump.substr(0, after_opening) + "USE `site`;\n" + dump.substr(after_opening),
       "names a database"},
  };

  const auto rows = site_.Rows("site", {});
  const auto structure = site_.Structure("site");
  const auto databases = site_.Databases();
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    // All get the same ending, so a gzip file must be known by its contents and not by its name.
    const fs::path file = site_.folder() / (std::string(damage.name) + ".dump");
    scripttest::WriteFile(file, damage.text);
    // Forced, so that the guard for existing pages cannot be the reason for the refusal.
    const Outcome refused = Restore("site", file, /*force=*/true);
    EXPECT_NE(refused.status, 0) << refused;
    EXPECT_THAT(refused.err, HasSubstr(damage.says)) << refused;
    EXPECT_THAT(refused.err, HasSubstr("nothing restored")) << refused;
    // Compared after each dump, so SCOPED_TRACE names the one that changed something.
    EXPECT_EQ(site_.Rows("site", {}), rows);
    EXPECT_EQ(site_.Structure("site"), structure);
    EXPECT_EQ(site_.Databases(), databases) << "a scratch database was left behind";
  }

  // The dumps they came from restore.
  for (const char* name : {"good.sql", "good.sql.gz"}) {
    SCOPED_TRACE(name);
    // Shows that the refusals above came from the damage and not from the dumps they were made of.
    const Outcome restored = Restore("site", site_.folder() / name, /*force=*/true);
    EXPECT_EQ(restored.status, 0) << restored;
    EXPECT_EQ(site_.Rows("site", {}), rows);
  }
}

TEST_F(BackupTest, PagesAreOverwrittenOnlyWithForce) {
  // A schema with pages and their revisions, tied by a foreign key.
  const fs::path root =
      site_.Project("project", {{"schema.sql", scripttest::Slurp(ScriptSite::VersionOneSchema()) + R"(
CREATE TABLE IF NOT EXISTS `page` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `title` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
CREATE TABLE IF NOT EXISTS `revision` (
  `id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `page` BIGINT UNSIGNED NOT NULL,
  `text` MEDIUMTEXT NOT NULL,
  PRIMARY KEY (`id`),
  CONSTRAINT `revision_page` FOREIGN KEY (`page`) REFERENCES `page` (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
)"}});
  auto& admin = site_.Admin();
  MakeSite("site", root);
  // The page goes in first, since the foreign key rejects a revision without one.
  ScriptSite::Must(admin.Exec("INSERT INTO `site`.`page` VALUES (1, 'Backed up')"));
  // A character beyond the Basic Multilingual Plane, sent as bytes past the utf8 link.
  ScriptSite::Must(
      admin.Exec("INSERT INTO `site`.`revision` VALUES (1, 1, CONCAT('a story ', CONVERT(UNHEX('F09F9396') "
                 "USING utf8mb4)))"));
  const fs::path file = site_.folder() / "pages.sql.gz";
  const Outcome backup = Backup("site", file, root);
  ASSERT_EQ(backup.status, 0) << backup;
  const auto backed_up = site_.Rows("site", {});

  // An empty page table holds nothing to lose.
  MakeSite("blank", root);
  // Not forced: a page table that exists but has no rows must not block the restore.
  const Outcome blank = Restore("blank", file, false, root);
  ASSERT_EQ(blank.status, 0) << blank;
  EXPECT_EQ(site_.Rows("blank", {}), backed_up);

  MakeSite("live", root);
  // A single row that is not in the backup, enough for the refusal and easy to find again later.
  ScriptSite::Must(admin.Exec("INSERT INTO `live`.`page` VALUES (7, 'Written since')"));
  const auto live = site_.Rows("live", {});
  const auto databases = site_.Databases();
  const Outcome refused = Restore("live", file, false, root);
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_THAT(refused.err, HasSubstr("database live holds pages (1 rows in its page table)")) << refused;
  EXPECT_THAT(refused.err, HasSubstr("give --force to restore anyway")) << refused;
  // The refusal must come before any change, so both the rows and the list of databases stay as
  // they were.
  EXPECT_EQ(site_.Rows("live", {}), live);
  EXPECT_EQ(site_.Databases(), databases);

  const Outcome forced = Restore("live", file, true, root);
  ASSERT_EQ(forced.status, 0) << forced;
  EXPECT_EQ(site_.Rows("live", {}), backed_up);
  EXPECT_EQ(site_.Structure("live"), site_.Structure("site"));
  // The foreign key moved with its tables, in both databases.
  const std::string references =
      "SELECT REFERENCED_TABLE_SCHEMA FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
      "AND REFERENCED_TABLE_NAME = 'page'";
  // A key that still pointed to the database the dump was first loaded into would show another
  // name here.
  EXPECT_EQ(site_.Column(references, {"live"}), std::vector<std::string>{"live"});
  // There is no page 99, so the insert must fail: the key is enforced, not just listed.
  EXPECT_FALSE(admin.Exec("INSERT INTO `live`.`revision` VALUES (2, 99, 'no such page')").ok());

  // The tables it replaced are kept, named in what the restore said.
  std::smatch named;
  // The name ends in digits and underscores that the test cannot know beforehand, so it is taken
  // from the script's own message.
  ASSERT_TRUE(
      std::regex_search(forced.out, named, std::regex("before are in the database (live_replaced_[0-9_]+);")))
      << forced;
  const std::string replaced = named[1];
  // The page written since the backup is still there, so even a forced restore can be undone by
  // hand.
  EXPECT_EQ(site_.Rows(replaced, {}), live);
  EXPECT_EQ(site_.Column(references, {replaced}), std::vector<std::string>{replaced});
}

}  // namespace
