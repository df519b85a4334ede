#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "util/string_hash.hpp"

namespace util::log {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWindow = std::chrono::seconds(1);

// 34512 -> "34,512".
std::string WithThousands(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

// The lines of each key in the current second: the first was written, the rest are
// counted. A flusher thread writes the counts when their seconds end, also when no
// further line of the key comes; it starts with the first counted line and is joined
// at exit.
class Limiter {
 public:
  ~Limiter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
  }

  void Reset() {
    std::lock_guard lock(mutex_);
    windows_.clear();
  }

  void Write(std::string_view key, std::string_view message) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto found = windows_.find(key);
    if (found == windows_.end()) {
      found = windows_.emplace(std::string(key), Window{}).first;
    } else if (now - found->second.start < kWindow) {
      if (found->second.left_out++ == 0) {
        if (!flusher_.joinable()) flusher_ = std::thread([this] { Flush(); });
        wake_.notify_all();
      }
      return;
    } else {
      Summarise(found->second, now);
    }
    found->second = Window{now, 0};
    // Under the lock, so that a count is never written after the next full line.
    Line(message);
  }

 private:
  struct Window {
    Clock::time_point start;
    std::uint64_t left_out = 0;
  };

  static void Summarise(Window& window, Clock::time_point now) {
    if (window.left_out == 0) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(now - window.start).count());
    Line("... " + WithThousands(window.left_out) + " more like this in the last " + seconds + " s");
    window.left_out = 0;
  }

  void Flush() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = windows_.begin(); it != windows_.end();) {
        Window& window = it->second;
        if (now - window.start >= kWindow) {
          Summarise(window, now);
          it = windows_.erase(it);  // the next line of the key starts afresh
          continue;
        }
        if (window.left_out > 0) next = std::min(next, window.start + kWindow);
        ++it;
      }
      if (next == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Window, StringHash, std::equal_to<>> windows_;
  bool stopping_ = false;
  std::thread flusher_;  // last: it uses everything above
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, bool keep_non_ascii) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || (c > 0x7f && !keep_non_ascii) || c == '"' || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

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

namespace {

Limiter& TheLimiter() {
  static Limiter limiter;
  return limiter;
}

}  // namespace

void Limited(std::string_view key, std::string_view message) { TheLimiter().Write(key, message); }

void ResetLimitsForTest() { TheLimiter().Reset(); }

void Fatal(std::string_view message) {
  Line(message);
  std::_Exit(1);
}

}  // namespace util::log
