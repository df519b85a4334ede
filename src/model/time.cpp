/*
 * Turns a ZonedTime into RFC 3339 text and back. Formatting adds the offset to the instant to get
 * the local date and clock, and parsing subtracts it again. The parser checks fixed positions up
 * to the seconds, then moves `pos` through the optional fraction and the zone, and accepts the
 * text only if `pos` ends exactly at its end.
 */
#include "model/time.hpp"

#include <cstdio>

namespace model {

using namespace std::chrono;

std::string FormatRFC3339(const ZonedTime& t) {
  const auto local = t.instant + t.offset;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one hour
  // before the epoch is day -1 at 23:00.
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> clock{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(clock.hours().count()),
                        static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (auto frac = clock.subseconds().count(); frac != 0) {
    char digits[16];
    // Padded to nine digits so that leading zeros count: 5000000 ns gives "005000000", then
    // ".005".
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.offset == minutes(0)) {
    out += 'Z';
  } else {
    // The sign is written apart from the magnitude, since -30 / 60 is 0 and would lose it; -30
    // gives "-00:30".
    const auto total = t.offset.count();
    const auto magnitude = total < 0 ? -total : total;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", total < 0 ? '-' : '+',
                  static_cast<long long>(magnitude / 60), static_cast<long long>(magnitude % 60));
    out += buf;
  }
  return out;
}

namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<ZonedTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must precede s[4] and the later indexing. The shortest valid text has 20
  // characters: 19 up to the seconds, and a "Z".
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as 30 February; a leap second (60) is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long value = 0;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded. Shorter fractions are padded below: ".25"
      // gives 25 at scale 2, then 250000000 ns.
      if (scale < 9) {
        value = value * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (scale++ < 9) value *= 10;
    fraction = nanoseconds(value);
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = minutes(oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Counted in seconds first: nanoseconds since 1970 reach only the years 1677 to 2262,
  // and the four digits of the year go far beyond.
  const sys_seconds whole = sys_days{ymd} + hours(h) + minutes(mi) + seconds(sec) - offset;
  // Both bounds lie at least a second inside the range, so neither the conversion to nanoseconds
  // nor adding the fraction can overflow.
  constexpr auto kFirst = ceil<seconds>(sys_time<nanoseconds>::min().time_since_epoch()) + seconds(1);
  constexpr auto kLast = floor<seconds>(sys_time<nanoseconds>::max().time_since_epoch()) - seconds(1);
  if (whole.time_since_epoch() < kFirst || whole.time_since_epoch() > kLast) return std::nullopt;
  return ZonedTime{sys_time<nanoseconds>(whole) + fraction, offset};
}

}  // namespace model
