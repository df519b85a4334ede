/*
 * Limits failures per key within a sliding window. The public methods lock mutex_ and then use
 * WaitAt, Count and Prune, which take no lock themselves. Each key in entries_ has one node in
 * age_, ordered by latest counted failure, so both must change together.
 */
#include "util/failure_limiter.hpp"

namespace util {

FailureLimiter::FailureLimiter(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

// Drops expired failures, and the whole entry once none remain; a surviving entry therefore has a
// front() to read.
FailureLimiter::Table::iterator FailureLimiter::Prune(Table::iterator it, Clock::time_point now) {
  auto& failures = it->second.failures;
  while (!failures.empty() && now - failures.front() >= limits_.window) failures.pop_front();
  if (!failures.empty()) return it;
  age_.erase(it->second.age);
  entries_.erase(it);
  return entries_.end();
}

FailureLimiter::Clock::duration FailureLimiter::WaitAt(std::string_view key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return Clock::duration::zero();
  it = Prune(it, now);
  if (it == entries_.end() || it->second.failures.size() < limits_.max_failures) {
    return Clock::duration::zero();
  }
  // With a maximum of 3, a 60 s window and failures at 0, 10 and 20 s, the wait at 25 s is 0 + 60
  // - 25 = 35 s.
  return it->second.failures.front() + limits_.window - now;
}

FailureLimiter::Clock::duration FailureLimiter::Wait(std::string_view key) {
  std::lock_guard lock(mutex_);
  return WaitAt(key, now_());
}

FailureLimiter::Clock::duration FailureLimiter::Take(std::string_view key) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  const auto wait = WaitAt(key, now);
  // A refused call is not counted, so retrying through Take does not prolong the wait.
  if (wait > Clock::duration::zero()) return wait;
  Count(key, now);
  return Clock::duration::zero();
}

void FailureLimiter::Fail(std::string_view key) {
  std::lock_guard lock(mutex_);
  Count(key, now_());
}

void FailureLimiter::Count(std::string_view key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it != entries_.end()) it = Prune(it, now);
  if (it == entries_.end()) {
    // Without this return, front() below would be read from an empty list.
    if (limits_.capacity == 0) return;
    if (entries_.size() >= limits_.capacity) {
      entries_.erase(age_.front());
      age_.pop_front();
    }
    it = entries_.emplace(std::string(key), Entry{}).first;
    it->second.age = age_.insert(age_.end(), it->first);
  } else {
    // Splicing moves the node itself, so the iterator stored in the entry stays valid.
    age_.splice(age_.end(), age_, it->second.age);
  }
  auto& failures = it->second.failures;
  failures.push_back(now);
  while (failures.size() > limits_.max_failures) failures.pop_front();
}

void FailureLimiter::Reset(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  age_.erase(it->second.age);
  entries_.erase(it);
}

std::size_t FailureLimiter::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace util
