#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace util::log {

void Line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  line.append(message);
  line.push_back('\n');
  // One write per line keeps lines whole when many threads log at once (stderr is
  // unbuffered, and writes to a pipe or file up to PIPE_BUF are not interleaved).
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void Fatal(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

}  // namespace util::log
