#pragma once
// The wall clock of the page data: publish and save times, and what counts as recent.
// Tests may stop it at a time of their choosing.
#include <cstdint>
#include <optional>

namespace model {

// Microseconds since 1970 (UTC): the system clock's, or the time tests set.
std::int64_t NowMicroseconds();

// Tests: the clock reads `now` from here on; none lets it run again.
void SetNowForTests(std::optional<std::int64_t> now);

}  // namespace model
