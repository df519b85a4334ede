#pragma once
// Reading a whole file into memory, for the small files read at start-up (the
// configuration, the templates).
#include <optional>
#include <string>

#include "util/error.hpp"

namespace util {

// An open, read-only file descriptor, closed when it goes out of scope.
class File {
 public:
  // Nothing when the file cannot be opened; errno says why.
  static std::optional<File> Open(const std::string& path);
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  ~File();

  // The whole remaining content, or the reason (strerror's text) of the read that failed.
  Result<std::string> ReadAll();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_;
};

// The whole content of the file at `path`, or "open PATH: REASON" / "read PATH: REASON".
Result<std::string> ReadFile(const std::string& path);

}  // namespace util
