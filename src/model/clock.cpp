/*
 * Gives the system clock's time in microseconds, unless a fixed time is held in the one
 * process-wide atomic that each reading checks first.
 */
#include "model/clock.hpp"

#include <atomic>
#include <chrono>
#include <limits>

namespace model {
namespace {

// The minimum marks a running clock, so 0 and other negative times can still be fixed.
constexpr std::int64_t kRunning = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> fixed_now{kRunning};

}  // namespace

std::int64_t NowMicroseconds() {
  const std::int64_t fixed = fixed_now.load(std::memory_order_relaxed);
  if (fixed != kRunning) return fixed;
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void SetNowForTests(std::optional<std::int64_t> now) {
  fixed_now.store(now.value_or(kRunning), std::memory_order_relaxed);
}

}  // namespace model
