/*
 * Runs private MariaDB servers for tests as child processes, each with its own temporary folder,
 * loopback port and log. Create copies a data folder prepared once per machine, Launch writes an
 * init file and picks a port, and Start spawns the server and polls until it answers a query. The
 * child's pid links the steps: Start sets it, Stop and a death seen during start-up reset it to
 * -1, and Pause and Resume signal it. Shared keeps one server for the whole process and starts it
 * again if a test left it stopped.
 */
#include "mariadb_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "temp_files.hpp"
#include "util/file.hpp"

#ifndef QUILLNEST_SOURCE_DIR
#error "QUILLNEST_SOURCE_DIR must name the source tree (it holds schema.sql)"
#endif

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerBinary = "/usr/sbin/mariadbd";
constexpr const char* kInstallBinary = "/usr/bin/mariadb-install-db";
// The account behind AdminOptions, used for readiness checks and Truncate; tests connect with the
// narrower account from ClientOptions.
constexpr std::string_view kAdminUser = "qn_admin";
constexpr std::string_view kAdminPassword = "qn-admin-password";
// Applies separately to the install run and to each wait for a server to become ready.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Spent at most twice per stop: once after SIGTERM and once more after SIGKILL.
constexpr auto kStopLimit = std::chrono::seconds(30);

// Small buffers and simulated I/O keep many test servers side by side cheap; native AIO
// contexts are a system-wide limit that parallel test runs exhaust.
const std::vector<std::string> kEngineOptions = {
    "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=4M", "--innodb-use-native-aio=0",
    "--innodb-flush-log-at-trx-commit=2", "--innodb-doublewrite=0"};

// The server refuses to run as root unless that user is named explicitly, as happens in
// containers; other users need no option.
std::vector<std::string> UserOption() {
  if (geteuid() == 0) return {"--user=root"};
  return {};
}

// Starts `argv` with stdin from /dev/null and stdout and stderr appended to `output`.
util::Result<pid_t> Spawn(const std::vector<std::string>& argv, const fs::path& output) {
  // The argument array is built before the fork, so the child need not allocate memory, which is
  // not safe after forking a process with several threads. The pointers borrow from argv, which
  // outlives the exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (input < 0 || log < 0) {
    if (input >= 0) close(input);
    if (log >= 0) close(log);
    return util::MakeError("cannot open " + output.string());
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // Ends the server when the test process dies without running destructors. Linux ties this
    // signal to the thread that forked, not to the process as a whole.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(1);
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive the exec while
    // the originals close.
    dup2(input, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stream buffers inherited from the parent. The caller still
    // gets a valid pid here, so a failed exec shows only later, as exit code 127, which is wait
    // status 32512 (127 * 256).
    _exit(127);
  }
  close(input);
  close(log);
  if (child < 0) return util::MakeError("fork failed");
  return child;
}

// Waits for `pid` to end, at most `limit`; gives its wait status, or none when it still runs.
std::optional<int> WaitForExit(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means the pid is no longer a child to wait for, so it counts as ended, with status
    // left at 0.
    if (done == pid || (done < 0 && errno == ECHILD)) return status;
    // Checked after waitpid, so even a zero limit looks at the process once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Keeps a sliding window of the last lines: with count 2, a file of a, b, c gives b and c. A file
// that cannot be opened gives an empty text.
std::string Tail(const fs::path& file, std::size_t count) {
  std::ifstream in(file);
  std::deque<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
  }
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname reads it back. The port is
// released again on return, so it is a suggestion and not a reservation.
util::Result<std::uint16_t> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::MakeError("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  if (!ok) return util::MakeError("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

// A freshly installed data folder takes a second to make, so it is made once per machine
// (per user and server build) and copied for every server.
util::Result<SharedFolder> DataTemplate() {
  struct stat binary {};
  if (stat(kServerBinary, &binary) != 0) {
    return util::MakeError(std::string(kServerBinary) + " is missing: run scripts/setup.sh");
  }
  // Size and modification time of the server binary are part of the name, so an upgraded server
  // gets a new template instead of data files from the old build.
  const fs::path ready = fs::temp_directory_path() /
                         ("quillnest-mariadb-template-" + std::to_string(geteuid()) + "-" +
                          std::to_string(binary.st_size) + "-" + std::to_string(binary.st_mtime));
  auto complete = [](const fs::path& folder) { return fs::exists(folder / "db" / "mysql"); };
  return MakeSharedFolder(ready, complete, [](const fs::path& scratch) -> util::Status {
    std::vector<std::string> argv = {kInstallBinary, "--no-defaults"};
    for (const auto& option : UserOption()) argv.push_back(option);
    argv.push_back("--datadir=" + (scratch / "db").string());
    argv.push_back("--skip-test-db");
    // A starting server deletes every "#sql" file in its tmpdir: in a shared one, the
    // temporary tables of installs running beside it.
    argv.push_back("--tmpdir=" + scratch.string());
    argv.insert(argv.end(), kEngineOptions.begin(), kEngineOptions.end());
    const fs::path log = scratch / "install.log";
    auto pid = Spawn(argv, log);
    if (!pid) return pid.error();
    const auto status = WaitForExit(*pid, kStartLimit);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
    if (!status) {
      // The killed installer is also waited for, so that it leaves no zombie.
      kill(*pid, SIGKILL);
      WaitForExit(*pid, kStopLimit);
    }
    return util::MakeError("mariadb-install-db failed:\n" + Tail(log, 40));
  });
}

}  // namespace

util::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Create() {
  static std::mutex template_mutex;
  auto make_template = [] {
    // Held only while the template is made, so threads can launch their servers side by side.
    std::lock_guard lock(template_mutex);
    return DataTemplate();
  };
  auto data_template = make_template();
  if (!data_template) return data_template.error();
  auto launched = Launch(data_template->path);
  // Only a reused template is suspect. If it was made just now, the failure has another cause and
  // making it again would not help.
  if (launched || !data_template->reused) return launched;
  // A template that lost files (to a cleaner of old temporary files, say) cannot start a
  // server: make it afresh, once.
  std::error_code ignored;
  fs::remove_all(data_template->path, ignored);
  data_template = make_template();
  if (!data_template) return data_template.error();
  return Launch(data_template->path);
}

util::Result<std::unique_ptr<MariaDBServer>> MariaDBServer::Launch(const std::filesystem::path& data_template) {
  auto folder = MakeTempFolder("quillnest-mariadb-");
  if (!folder) return folder.error();
  // From here on an early return destroys the server object, whose destructor stops the process
  // and cleans up.
  std::unique_ptr<MariaDBServer> server(new MariaDBServer(*folder));

  std::error_code copied;
  fs::copy(data_template / "db", *folder / "db", fs::copy_options::recursive, copied);
  if (copied) return util::MakeError("cannot copy the data template: " + copied.message());
  if (auto error = server->WriteInitFile()) return *error;

  // The free port may be taken again before the server binds it; then try another.
  util::Status started;
  // An empty Status means success, so the loop ends on success or on any failure other than a
  // taken address.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto port = FreePort();
    if (!port) return port.error();
    server->port_ = *port;
    started = server->Start();
    if (!started || server->LogTail().find("Address already in use") == std::string::npos) break;
  }
  if (started) return *started;
  return server;
}

MariaDBServer& MariaDBServer::Shared() {
  static std::mutex mutex;
  static std::unique_ptr<MariaDBServer> shared;
  static std::optional<std::string> failure;
  std::lock_guard lock(mutex);
  // A failed creation is remembered, so each later test fails at once with the same message
  // instead of repeating a slow attempt. A failed restart below is not remembered.
  if (failure) throw std::runtime_error(*failure);
  if (!shared) {
    auto created = Create();
    if (!created) {
      failure = created.error().message;
      throw std::runtime_error(*failure);
    }
    shared = std::move(created).value();
  }
  if (!shared->running()) {
    if (auto error = shared->Start()) throw std::runtime_error(error->message);
  }
  return *shared;
}

MariaDBServer::~MariaDBServer() {
  // A destructor has no one to tell: a slow stop ends in SIGKILL either way.
  (void)Stop();
  admin_.reset();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

util::Status MariaDBServer::WriteInitFile() const {
  auto schema = util::ReadFile((fs::path(QUILLNEST_SOURCE_DIR) / "schema.sql").string());
  if (!schema) return schema.error();
  // The names and passwords are constants of this file and hold no quote or backslash.
  std::ostringstream sql;
  // The server runs this file at every start, hence the IF NOT EXISTS forms. The test account gets
  // only row-level rights, and USE directs the schema's unqualified table names to the test
  // database.
  sql << "CREATE DATABASE IF NOT EXISTS `" << kDatabase << "` CHARACTER SET utf8 COLLATE utf8_general_ci;\n"
      << "CREATE USER IF NOT EXISTS '" << kUser << "'@'127.0.0.1' IDENTIFIED BY '" << kPassword << "';\n"
      << "GRANT SELECT, INSERT, UPDATE, DELETE ON `" << kDatabase << "`.* TO '" << kUser << "'@'127.0.0.1';\n"
      << "CREATE USER IF NOT EXISTS '" << kAdminUser << "'@'127.0.0.1' IDENTIFIED BY '" << kAdminPassword
      << "';\n"
      << "GRANT ALL PRIVILEGES ON *.* TO '" << kAdminUser << "'@'127.0.0.1' WITH GRANT OPTION;\n"
      << "USE `" << kDatabase << "`;\n"
      << *schema << "\n";
  std::ofstream out(folder_ / "init.sql", std::ios::binary | std::ios::trunc);
  out << sql.str();
  // Closing first flushes the buffer, so the check below also sees a write that failed late.
  out.close();
  if (!out) return util::MakeError("cannot write " + (folder_ / "init.sql").string());
  return std::nullopt;
}

util::Status MariaDBServer::Start() {
  if (running()) return std::nullopt;
  // The server accepts --no-defaults only as its first option; it keeps the machine's own
  // configuration files out of the tests.
  std::vector<std::string> argv = {kServerBinary, "--no-defaults"};
  for (const auto& option : UserOption()) argv.push_back(option);
  argv.insert(argv.end(),
              {"--datadir=" + (folder_ / "db").string(), "--bind-address=127.0.0.1",
               "--port=" + std::to_string(port_), "--socket=" + (folder_ / "mariadb.sock").string(),
               "--pid-file=" + (folder_ / "mariadb.pid").string(),
               "--log-error=" + (folder_ / "mariadb.log").string(), "--tmpdir=" + folder_.string(),
               "--skip-name-resolve", "--init-file=" + (folder_ / "init.sql").string()});
  argv.insert(argv.end(), kEngineOptions.begin(), kEngineOptions.end());
  auto pid = Spawn(argv, folder_ / "mariadbd.out");
  if (!pid) return pid.error();
  pid_ = *pid;
  return WaitUntilReady();
}

util::Status MariaDBServer::WaitUntilReady() {
  if (!admin_) admin_ = std::move(db::Open(AdminOptions())).value();
  const auto deadline = Clock::now() + kStartLimit;
  util::Status last;
  while (Clock::now() < deadline) {
    int status = 0;
    // Notices a server that died early instead of waiting out the limit. This call reaps it, so
    // pid_ is cleared to keep Stop from signalling a pid that may belong to another process by
    // then.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return util::MakeError("mariadbd ended at start-up (wait status " + std::to_string(status) +
                             "); its log:\n" + LogTail());
    }
    // The socket appears once the server has run its init file and accepts connections.
    if (fs::exists(folder_ / "mariadb.sock")) {
      // The socket file alone proves little, since a killed server can leave one behind; an
      // answered query settles it.
      auto answered = admin_->Exec("SELECT 1");
      if (answered) return std::nullopt;
      last = answered.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string reason = last ? last->message : "its socket never appeared";
  // The error returned below already says the start failed; how the stop went adds nothing.
  (void)Stop();
  return util::MakeError("mariadbd did not become ready within " + std::to_string(kStartLimit.count()) +
                         " s (" + reason + "); its log:\n" + LogTail());
}

void MariaDBServer::Pause() {
  if (!running() || paused_) return;
  kill(pid_, SIGSTOP);
  // The signal is sent at once but takes the threads a moment: wait until the process
  // has stopped, so that nothing is answered after Pause returns.
  int status = 0;
  // WUNTRACED makes waitpid report a stopped child; without it the call would block until the
  // server exits.
  waitpid(pid_, &status, WUNTRACED);
  paused_ = true;
}

void MariaDBServer::Resume() {
  if (!running() || !paused_) return;
  kill(pid_, SIGCONT);
  paused_ = false;
}

util::Status MariaDBServer::Stop() {
  if (!running()) return std::nullopt;
  // A stopped process does not act on SIGTERM until it is continued, so a paused server would
  // otherwise use up the whole limit and be killed.
  Resume();
  const pid_t pid = pid_;
  pid_ = -1;
  kill(pid, SIGTERM);
  if (WaitForExit(pid, kStopLimit)) return std::nullopt;
  kill(pid, SIGKILL);
  WaitForExit(pid, kStopLimit);
  return util::MakeError("mariadbd did not stop within " + std::to_string(kStopLimit.count()) +
                         " s and was killed");
}

db::Options MariaDBServer::ClientOptions() const {
  db::Options options;
  options.username = kUser;
  options.password = kPassword;
  options.database = kDatabase;
  options.host = "127.0.0.1";
  options.port = port_;
  return options;
}

db::Options MariaDBServer::AdminOptions() const {
  db::Options options = ClientOptions();
  options.username = kAdminUser;
  options.password = kAdminPassword;
  return options;
}

// Needs the admin account because TRUNCATE requires the DROP right, which the test account lacks.
// Tables are emptied in the given order, and the first failure leaves the rest untouched. Names go
// into the statement unescaped, so they must not contain a backtick.
util::Status MariaDBServer::Truncate(std::initializer_list<std::string_view> tables) {
  if (!admin_) admin_ = std::move(db::Open(AdminOptions())).value();
  for (std::string_view table : tables) {
    auto done = admin_->Exec("TRUNCATE TABLE `" + std::string(table) + "`");
    if (!done) return done.error();
  }
  return std::nullopt;
}

std::string MariaDBServer::LogTail() const { return Tail(folder_ / "mariadb.log", 40); }

}  // namespace testsupport
