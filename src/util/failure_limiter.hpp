#pragma once
// Counts failures per key (a client address, a user name) in a sliding window. A key
// that failed `max_failures` times within the last `window` must wait until the oldest
// of those failures leaves the window. At most `capacity` keys are remembered: when a
// new key finds the table full, the key whose last failure is oldest is forgotten.
// Safe to use from many threads.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace util {

class FailureLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_failures = 5;
    Clock::duration window = std::chrono::minutes(15);
    std::size_t capacity = 10000;
  };

  explicit FailureLimiter(Limits limits, std::function<Clock::time_point()> now = Clock::now);

  // How long `key` must wait before it may try again; zero when it may try now.
  Clock::duration Wait(std::string_view key);
  void Fail(std::string_view key);
  // Wait and Fail at once, for a limit on attempts rather than failures: counts one for
  // `key` and gives zero when it may go on now, else counts nothing and gives the wait.
  // Concurrent attempts of one key never pass more than max_failures in a window.
  Clock::duration Take(std::string_view key);
  // Forgets the key's failures.
  void Reset(std::string_view key);

  std::size_t size();

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // oldest first, at most max_failures
    std::list<std::string>::iterator age;    // place in age_
  };
  using Table = std::map<std::string, Entry, std::less<>>;

  // Drops the failures that have left the window; erases the key when none is left.
  // Returns the entry, or end().
  Table::iterator Prune(Table::iterator it, Clock::time_point now);
  // Under the lock: Wait at `now`.
  Clock::duration WaitAt(std::string_view key, Clock::time_point now);
  // Under the lock: one more failure of `key` at `now`.
  void Count(std::string_view key, Clock::time_point now);

  const Limits limits_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  Table entries_;
  std::list<std::string> age_;  // keys by their last failure, oldest first
};

}  // namespace util
