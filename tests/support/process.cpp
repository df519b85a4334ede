/*
 * Runs a program as a child process and records its output, so that a test can wait for it, read
 * what it wrote and end it. The constructor forks and executes; WaitForExit() collects the exit
 * status once and stores it, and Stop() and the destructor look at that stored status before they
 * send a signal. Output goes to files and not pipes, so a child that writes a lot does not block
 * on a slow reader, and the text can be read repeatedly.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

ChildProcess::ChildProcess(Options options) {
  char path_template[] = "/tmp/quillnest-child-XXXXXX";
  int fd = ::mkstemp(path_template);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  stderr_path_ = path_template;
  char stdout_template[] = "/tmp/quillnest-child-XXXXXX";
  int out_fd = ::mkstemp(stdout_template);
  if (out_fd < 0) throw std::runtime_error("mkstemp failed");
  stdout_path_ = stdout_template;

  std::vector<std::string> argv_text{options.program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text;
  for (const auto& [k, v] : options.environment) env_text.push_back(k + "=" + v);

  // These arrays point into argv_text and env_text, which must not change any more, and execve
  // needs the null pointer at their ends. They are built before the fork because allocating memory
  // in the child is not dependable when the test has several threads.
  std::vector<char*> argv, envp;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (options.end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have ended before the request above took effect, and then no signal would
      // come. A changed parent PID reveals that.
      if (::getppid() != parent) ::_exit(1);
    }
    ::dup2(fd, STDERR_FILENO);
    // With /dev/null as its input the child reads end of file and does not compete for the test's
    // terminal.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    // A failure here or in execve raises no exception in the parent; it shows as exit status 127.
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  ::close(out_fd);
}

ChildProcess::~ChildProcess() {
  // Once the status has been collected the system may give the PID to another process, so no
  // signal may be sent then.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
  if (!stdout_path_.empty()) ::unlink(stdout_path_.c_str());
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child that exits with 3 gives 3; one killed by SIGKILL, signal 9, gives 137, as in a
      // shell.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // Checked after waitpid, so a limit of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look catches text that arrived during the final sleep, and serves a limit of zero.
  return Stderr().find(text) != std::string::npos;
}

std::string ChildProcess::Stderr() const { return ReadWhole(stderr_path_); }

std::string ChildProcess::Stdout() const { return ReadWhole(stdout_path_); }

std::string ChildProcess::ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void ChildProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGTERM);
  if (!WaitForExit(limit)) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so that no zombie remains and the status is stored.
    WaitForExit(std::chrono::milliseconds(5000));
  }
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Once the socket is closed another process may take the port, so a caller must be ready for its
  // bind to fail.
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, and a final newline adds none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
