#pragma once
// A point in time with the fixed zone offset it was given in, as RFC 3339 text knows it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace model {

struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  std::chrono::minutes offset{0};  // east of UTC

  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// "2006-01-02T15:04:05.999999999-07:00": fractions only when not zero, trailing zeros
// dropped, "Z" for a zero offset.
std::string FormatRFC3339(const ZonedTime& t);

// Date, "T", time of day with optional fraction, then "Z" or a "+hh:mm"/"-hh:mm" offset.
// None also for a time beyond what the nanoseconds of `instant` can hold (before 1677-09-22
// or after 2262-04-11).
std::optional<ZonedTime> ParseRFC3339(std::string_view text);

}  // namespace model
