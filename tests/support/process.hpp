#pragma once
// Runs a program as a child process for tests: its own working directory and
// environment, standard error and standard output captured to files, ended by its PID.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;
    std::string working_directory;
    std::map<std::string, std::string> environment;  // the whole environment
    // The child gets SIGTERM when the thread that started it ends, so a crashed test
    // leaves nothing running; start such a child from the test's main thread.
    bool end_with_parent = false;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();  // ends the child (SIGKILL) if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to exit; its exit status, or nullopt if it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Waits until standard error holds `text`, up to `limit`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  // Everything the child wrote to standard error so far.
  std::string Stderr() const;
  // Everything the child wrote to standard output so far.
  std::string Stdout() const;
  // Sends SIGTERM and waits; SIGKILL after `limit`.
  void Stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  static std::string ReadWhole(const std::string& path);

  std::string stderr_path_;
  std::string stdout_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
