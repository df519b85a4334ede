#pragma once
// A private MariaDB server for tests: a real mariadbd on a temporary data folder,
// listening on 127.0.0.1 only, on a free port, with the database "quillnest", the
// project's schema and two accounts: the application's (whose password holds "@", ":"
// and "/") and an administrator's for test set-up (who may also grant rights).
//
//   auto& server = testsupport::MariaDBServer::Shared();
//   ASSERT_FALSE(server.Truncate());
//   auto handle = db::Open(server.ClientOptions());
//
// The server is started by a child process that is told to stop when the thread that
// started it ends, so a crashed test leaves no server behind; start it from the test's
// main thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/error.hpp"

namespace testsupport {

class MariaDBServer {
 public:
  static constexpr std::string_view kDatabase = "quillnest";
  static constexpr std::string_view kUser = "quillnest";
  static constexpr std::string_view kPassword = "Qn@pass:word/7";

  // A new server of its own, running; stopped and deleted with the object.
  static util::Result<std::unique_ptr<MariaDBServer>> Create();

  // The test binary's shared server, started on first use (and again when a test left it
  // stopped) and stopped at exit. Throws std::runtime_error, with the server's log, when
  // it cannot be started.
  static MariaDBServer& Shared();

  MariaDBServer(const MariaDBServer&) = delete;
  MariaDBServer& operator=(const MariaDBServer&) = delete;
  ~MariaDBServer();

  // Stops the server (it keeps its data and port) and starts it again.
  util::Status Stop();
  util::Status Start();
  bool running() const { return pid_ > 0; }
  // Stops the server process where it stands (SIGSTOP) and lets it go on (SIGCONT):
  // meanwhile the kernel still completes connections to its port, and nothing answers.
  void Pause();
  void Resume();

  // Settings for the application's account and for an account with every privilege.
  db::Options ClientOptions() const;
  db::Options AdminOptions() const;
  std::uint16_t port() const { return port_; }

  // Empties the given tables (by default every table of the schema).
  util::Status Truncate(std::initializer_list<std::string_view> tables = {"tag", "user", "session"});

  // The last lines of the server's error log.
  std::string LogTail() const;

 private:
  explicit MariaDBServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // A server on a copy of the given freshly installed data folder.
  static util::Result<std::unique_ptr<MariaDBServer>> Launch(const std::filesystem::path& data_template);
  util::Status WriteInitFile() const;
  util::Status WaitUntilReady();

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::shared_ptr<db::DB> admin_;
};

}  // namespace testsupport
