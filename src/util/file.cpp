/*
 * Reads files through raw POSIX descriptors, with File owning the descriptor and ReadFile adding
 * the path to any error.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace util {

std::optional<File> File::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return File(fd);
}

// The source is left with -1, which the destructor skips, so the descriptor is closed once.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> File::ReadAll() {
  std::string content;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      // A signal interrupted the read before any data came; content gathered so far is kept and
      // the read repeated.
      if (errno == EINTR) continue;
      return Error{std::strerror(errno)};
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::Open(path);
  if (!file) return Error{"open " + path + ": " + std::strerror(errno)};
  auto content = file->ReadAll();
  if (!content) return Error{"read " + path + ": " + content.error().message};
  return content;
}

}  // namespace util
