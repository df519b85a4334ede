#pragma once
// The database scripts (scripts/migrate.sh, backup.sh, restore.sh) run against the test's
// private MariaDB: databases of their own on it, a quillnest.json for each in a temporary
// folder, an option file for the administrator's account, and what the tables hold and
// how they are made, to compare before and after.
//
//   ScriptSite site;
//   site.CreateDatabase("site");
//   auto done = site.Run(ScriptSite::SourceTree(), "migrate.sh",
//                        {"--config", site.Config("site"), "--account", site.Account()});
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "support/mariadb_server.hpp"
#include "support/process.hpp"
#include "support/temp_files.hpp"

namespace scripttest {

namespace fs = std::filesystem;

// How a script ended, and what it said.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  return os << "exit status " << outcome.status << "\n--- stdout:\n"
            << outcome.out << "--- stderr:\n"
            << outcome.err;
}

inline std::string Slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// The lines in `left` that `right` lacks, and those it has in addition, for a failure message.
inline std::string Difference(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  std::string text;
  for (const auto& line : left) {
    if (std::find(right.begin(), right.end(), line) == right.end()) text += "- " + line + "\n";
  }
  for (const auto& line : right) {
    if (std::find(left.begin(), left.end(), line) == left.end()) text += "+ " + line + "\n";
  }
  return text;
}

class ScriptSite {
 public:
  ScriptSite() : server_(testsupport::MariaDBServer::Shared()) {
    auto folder = testsupport::MakeTempFolder("quillnest-scripts-");
    if (!folder) throw std::runtime_error(folder.error().message);
    folder_ = *folder;
    admin_ = std::move(db::Open(server_.AdminOptions())).value();
    const auto admin = server_.AdminOptions();
    WriteFile(Account(), "[client]\nuser=" + admin.username + "\npassword=\"" + admin.password + "\"\n");
    fs::permissions(Account(), fs::perms::owner_read | fs::perms::owner_write);
    databases_ = Databases();
  }
  // Drops the databases made since (by the test or by the scripts), so that the next test
  // in this process starts from the same server.
  ~ScriptSite() {
    try {
      for (const auto& name : Databases()) {
        if (std::find(databases_.begin(), databases_.end(), name) == databases_.end()) {
          (void)admin_->Exec("DROP DATABASE `" + name + "`");
        }
      }
    } catch (const std::exception&) {
      // A server that cannot answer any more has nothing left to drop.
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ScriptSite(const ScriptSite&) = delete;
  ScriptSite& operator=(const ScriptSite&) = delete;

  static fs::path SourceTree() { return QUILLNEST_SOURCE_DIR; }
  static fs::path VersionOneSchema() { return SourceTree() / "tests/scripts/fixtures/schema-v1.sql"; }

  const fs::path& folder() const { return folder_; }
  db::DB& Admin() { return *admin_; }

  // A new, empty database as scripts/mariadb.sh's mariadb_provision makes it, with the
  // application's rights on it.
  void CreateDatabase(std::string_view name) {
    Must(admin_->Exec("CREATE DATABASE `" + std::string(name) +
                      "` CHARACTER SET utf8 COLLATE utf8_general_ci"));
    Must(admin_->Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + std::string(name) + "`.* TO '" +
                      std::string(testsupport::MariaDBServer::kUser) + "'@'127.0.0.1'"));
  }

  // A quillnest.json for the application's account on `database` (at `port`, by default
  // the server's); its path.
  std::string Config(std::string_view database, std::optional<std::uint16_t> port = std::nullopt) {
    const auto options = server_.ClientOptions();
    const fs::path file = folder_ / ("quillnest-" + std::string(database) + ".json");
    WriteFile(file, R"({"db": {"username": ")" + options.username + R"(", "password": ")" + options.password +
                        R"(", "database": ")" + std::string(database) + R"(", "address": "127.0.0.1:)" +
                        std::to_string(port.value_or(server_.port())) + "\"}}\n");
    return file.string();
  }

  // An option file for the administrator's account, for --account.
  std::string Account() const { return (folder_ / "admin.cnf").string(); }

  // A project folder holding the scripts of this tree with other schema files: paths
  // ("schema.sql", "schema/upgrades/0002-x.sql") and their text.
  fs::path Project(std::string_view name, const std::map<std::string, std::string>& files) {
    const fs::path root = folder_ / name;
    fs::create_directories(root / "scripts");
    for (const auto& entry : fs::directory_iterator(SourceTree() / "scripts")) {
      if (entry.path().extension() == ".sh")
        fs::copy_file(entry.path(), root / "scripts" / entry.path().filename());
    }
    for (const auto& [path, text] : files) WriteFile(root / path, text);
    return root;
  }

  // Runs `bash ROOT/scripts/SCRIPT ARGS...` in the temporary folder.
  Outcome Run(const fs::path& root, std::string_view script, const std::vector<std::string>& args) {
    std::vector<std::string> all = {(root / "scripts" / script).string()};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(all);
  }

  // Runs a bash command line in the temporary folder; $1, $2... are `args`.
  Outcome Bash(const std::string& command, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"-c", command, "bash"};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(all);
  }

  // Runs an SQL file in `database` through the mariadb client, as the administrator.
  void LoadSql(std::string_view database, const fs::path& file) {
    auto done = Bash(R"(mariadb --defaults-file="$1" --protocol=tcp -h 127.0.0.1 -P "$2" "$3" <"$4")",
                     {Account(), std::to_string(server_.port()), std::string(database), file.string()});
    if (done.status != 0) throw std::runtime_error("cannot load " + file.string() + ": " + done.err);
  }

  // The application's handle on `database`.
  std::shared_ptr<db::DB> Open(std::string_view database) {
    auto options = server_.ClientOptions();
    options.database = database;
    return std::move(db::Open(options)).value();
  }

  // The first column of every row a query gives (NULL as "NULL").
  std::vector<std::string> Column(std::string_view sql, std::initializer_list<db::Arg> args = {}) {
    auto rows = admin_->Query(sql, args);
    if (!rows) throw std::runtime_error(std::string(sql) + ": " + rows.error().message);
    std::vector<std::string> values;
    while (rows->Next()) {
      std::optional<std::string> value;
      Must(rows->Scan(value));
      values.push_back(value.value_or("NULL"));
    }
    Must(rows->Err());
    return values;
  }

  std::vector<std::string> Databases() {
    return Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA ORDER BY 1");
  }

  std::vector<std::string> Tables(std::string_view database) {
    return Column("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? ORDER BY 1",
                  {database});
  }

  // The columns of each table but those named, in order.
  using Columns = std::map<std::string, std::vector<std::string>>;
  Columns ColumnsOf(std::string_view database, const std::vector<std::string>& skip = {"schema_version"}) {
    Columns columns;
    for (const auto& table : Tables(database)) {
      if (std::find(skip.begin(), skip.end(), table) != skip.end()) continue;
      columns[table] = Column(
          "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? "
          "AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
          {database, table});
    }
    return columns;
  }

  // Every row of every table but those named, byte for byte ("table: hex,hex,...").
  std::vector<std::string> Rows(std::string_view database,
                                const std::vector<std::string>& skip = {"schema_version"}) {
    return RowsOf(database, ColumnsOf(database, skip));
  }
  // The rows of the tables and columns given (those of an earlier version, say).
  std::vector<std::string> RowsOf(std::string_view database, const Columns& tables) {
    std::vector<std::string> rows;
    for (const auto& [table, columns] : tables) {
      std::string values;
      for (const auto& column : columns) {
        values += (values.empty() ? "" : ", ") + ("IFNULL(HEX(`" + column + "`), 'NULL')");
      }
      for (const auto& row : Column("SELECT CONCAT_WS(',', " + values + ") FROM `" + std::string(database) +
                                    "`.`" + table + "` ORDER BY 1")) {
        rows.push_back(table + ": " + row);
      }
    }
    return rows;
  }

  // How the tables are made: their engines and collations, columns (in order, with
  // types, character sets, collations, defaults), indexes, keys, foreign keys, checks
  // and triggers. Comments and counters are left out.
  std::vector<std::string> Structure(std::string_view database) {
    static const char* const kQueries[] = {
        "SELECT CONCAT_WS(' ', 'table', QUOTE(TABLE_NAME), TABLE_TYPE, QUOTE(ENGINE), QUOTE(ROW_FORMAT), "
        "QUOTE(TABLE_COLLATION), QUOTE(CREATE_OPTIONS)) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "?",
        "SELECT CONCAT_WS(' ', 'column', QUOTE(TABLE_NAME), QUOTE(COLUMN_NAME), ORDINAL_POSITION, "
        "QUOTE(COLUMN_DEFAULT), IS_NULLABLE, QUOTE(COLUMN_TYPE), QUOTE(CHARACTER_SET_NAME), "
        "QUOTE(COLLATION_NAME), "
        "QUOTE(EXTRA), QUOTE(GENERATION_EXPRESSION)) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ?",
        "SELECT CONCAT_WS(' ', 'index', QUOTE(TABLE_NAME), QUOTE(INDEX_NAME), NON_UNIQUE, SEQ_IN_INDEX, "
        "QUOTE(COLUMN_NAME), QUOTE(COLLATION), QUOTE(SUB_PART), QUOTE(INDEX_TYPE), QUOTE(IGNORED)) "
        "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ?",
        "SELECT CONCAT_WS(' ', 'constraint', QUOTE(TABLE_NAME), QUOTE(CONSTRAINT_NAME), CONSTRAINT_TYPE) "
        "FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ?",
        "SELECT CONCAT_WS(' ', 'reference', QUOTE(TABLE_NAME), QUOTE(CONSTRAINT_NAME), QUOTE(COLUMN_NAME), "
        "ORDINAL_POSITION, REFERENCED_TABLE_SCHEMA = TABLE_SCHEMA, QUOTE(REFERENCED_TABLE_NAME), "
        "QUOTE(REFERENCED_COLUMN_NAME)) FROM information_schema.KEY_COLUMN_USAGE "
        "WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL",
        "SELECT CONCAT_WS(' ', 'rule', QUOTE(TABLE_NAME), QUOTE(CONSTRAINT_NAME), UPDATE_RULE, DELETE_RULE) "
        "FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ?",
        "SELECT CONCAT_WS(' ', 'check', QUOTE(TABLE_NAME), QUOTE(CONSTRAINT_NAME), QUOTE(CHECK_CLAUSE)) "
        "FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = ?",
        "SELECT CONCAT_WS(' ', 'trigger', QUOTE(TRIGGER_NAME), EVENT_MANIPULATION, "
        "QUOTE(EVENT_OBJECT_TABLE), "
        "ACTION_TIMING, QUOTE(ACTION_STATEMENT)) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = ?",
    };
    std::vector<std::string> lines;
    for (const char* query : kQueries) {
      for (auto& line : Column(query, {database})) lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // The steps `schema_version` records ("VERSION STEP"), oldest first.
  std::vector<std::string> Versions(std::string_view database) {
    return Column("SELECT CONCAT(version, ' ', step) FROM `" + std::string(database) +
                  "`.schema_version ORDER BY version");
  }

  // The newest version the database records.
  std::string Version(std::string_view database) {
    return Column("SELECT MAX(version) FROM `" + std::string(database) + "`.schema_version").at(0);
  }

  // The names of a tree's upgrade files, in order.
  static std::vector<std::string> UpgradeFiles(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code absent;
    for (const auto& entry : fs::directory_iterator(root / "schema/upgrades", absent)) {
      if (entry.path().extension() == ".sql") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  template <class T>
  static T Must(util::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(result).value();
  }
  static void Must(const util::Status& status) {
    if (status) throw std::runtime_error(status->message);
  }

 private:
  Outcome Exec(const std::vector<std::string>& args) {
    testsupport::ChildProcess::Options options;
    options.program = "/bin/bash";
    options.args = args;
    options.working_directory = folder_.string();
    const char* path = std::getenv("PATH");
    options.environment = {{"PATH", path ? path : "/usr/bin:/bin"},
                           {"HOME", folder_.string()},
                           {"TMPDIR", folder_.string()},
                           {"LC_ALL", "C.UTF-8"}};
    options.end_with_parent = true;
    testsupport::ChildProcess child(options);
    Outcome outcome;
    const auto status = child.WaitForExit(std::chrono::minutes(3));
    if (!status) child.Stop();
    outcome.status = status.value_or(-1);
    outcome.out = child.Stdout();
    outcome.err = child.Stderr();
    return outcome;
  }

  testsupport::MariaDBServer& server_;
  fs::path folder_;
  std::shared_ptr<db::DB> admin_;
  std::vector<std::string> databases_;  // there before this site
};

}  // namespace scripttest
