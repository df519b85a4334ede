/*
 * Stores stat results in a map bounded by a ring of slots, which reuses the oldest insertion's
 * place. Find leaves expired results where they are; Remember overwrites them in place or evicts
 * them when their slot comes round.
 */
#include "http/path_lookups.hpp"

namespace http {

std::optional<PathLookups::Result> PathLookups::Find(const std::string& path, Clock::duration valid,
                                                     Clock::time_point now) {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(path);
  // The caller sets the lifetime: with 5 s, a result stored at 10 s is still used at 14.9 s but
  // not at 15 s.
  if (it == entries_.end() || now - it->second.when >= valid) return std::nullopt;
  return it->second.result;
}

void PathLookups::Remember(const std::string& path, const Result& result, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    it->second.result = result;
    it->second.when = now;
    return;
  }
  if (const std::string* oldest = slots_[hand_]) entries_.erase(entries_.find(*oldest));
  auto it = entries_.emplace(path, Entry{result, now, hand_}).first;
  slots_[hand_] = &it->first;
  hand_ = (hand_ + 1) % kCapacity;
}

std::size_t PathLookups::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

PathLookups& PathLookups::Shared() {
  static PathLookups lookups;
  return lookups;
}

}  // namespace http
