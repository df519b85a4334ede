/*
 * Converts between times of one-second resolution and the date text of HTTP headers. Formatting
 * overwrites fixed columns of a template string, with a printf path for years outside 0 to 9999.
 * Parsing tries three layouts in turn, each with a fresh DateScanner over the whole text. The
 * scanning steps run without checks in between, so the values they return count only once AtEnd
 * has confirmed the attempt. MakeTime then turns the numbers into a time, or into nullopt when the
 * calendar has no such day.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstdio>

namespace http {
namespace {

// Indexed by weekday's c_encoding, where Sunday is 0, so the order matters.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// Positions start at 0 but chrono's months at 1, hence the + 1 in MakeTime and the - 1 in
// FormatHTTPDate.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails once one step has failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  // Requiring an empty rest makes trailing text fail the attempt.
  bool AtEnd() const { return ok_ && rest_.empty(); }

  void Literal(std::string_view expected) {
    if (ok_ && rest_.starts_with(expected)) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(std::size_t count) {
    int value = 0;
    // A failure returns 0, which looks like a real value; only ok_ tells them apart.
    if (!ok_ || rest_.size() < count) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // The position in `names` of the name that comes next.
  template <std::size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    // No name in a table is a prefix of another, so the first match is the only one. The match is
    // case-sensitive.
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // "HH:MM:SS" as seconds of the day.
  int TimeOfDay() {
    int hours = Digits(2);
    Literal(":");
    int minutes = Digits(2);
    Literal(":");
    int seconds = Digits(2);
    if (hours > 23 || minutes > 59 || seconds > 60) ok_ = false;  // 60: a leap second
    // 08:49:37 gives 28800 + 2940 + 37 = 31777. 23:59:60 gives 86400, which MakeTime carries into
    // midnight of the next day.
    return hours * 3600 + minutes * 60 + seconds;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<HttpTime> MakeTime(int year, int month0, int day, int second_of_day) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(month0 + 1),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days such as 0 or 30 February, which sys_days would otherwise roll into a neighbouring
  // month.
  if (!date.ok()) return std::nullopt;
  return HttpTime(sys_days(date)) + seconds(second_of_day);
}

}  // namespace

std::string FormatHTTPDate(HttpTime time) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, keeping the clock part non-negative: one second before the
  // epoch is 23:59:59 on 31 December 1969.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: this runs for every file served, and printf's format
    // interpretation costs more than the rest of the header block together.
    std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    auto two = [&out](std::size_t at, unsigned value) {
      out[at] = static_cast<char>('0' + value / 10);
      out[at + 1] = static_cast<char>('0' + value % 10);
    };
    // Each replacement is as long as what it replaces, so the fixed offsets below stay valid.
    out.replace(0, 3, kShortDays[weekday(day).c_encoding()]);
    two(5, static_cast<unsigned>(date.day()));
    out.replace(8, 3, kMonths[static_cast<unsigned>(date.month()) - 1]);
    // 1994 is written as 19 and 94, since `two` handles only 0 to 99.
    two(12, static_cast<unsigned>(year / 100));
    two(14, static_cast<unsigned>(year % 100));
    two(17, static_cast<unsigned>(clock.hours().count()));
    two(20, static_cast<unsigned>(clock.minutes().count()));
    two(23, static_cast<unsigned>(clock.seconds().count()));
    return out;
  }
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kShortDays[weekday(day).c_encoding()].data(), static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1].data(),
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return out;
}

std::optional<HttpTime> ParseHTTPDate(std::string_view text) {
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner s(text);
    // The weekday must be a known name, but its position is dropped and not compared with the
    // date.
    s.OneOf(kShortDays);
    s.Literal(", ");
    int day = s.Digits(2);
    s.Literal(" ");
    int month = s.OneOf(kMonths);
    s.Literal(" ");
    int year = s.Digits(4);
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" GMT");
    // A text that fits this layout is settled here: an impossible date gives nullopt without
    // trying the other forms.
    if (s.AtEnd()) return MakeTime(year, month, day, clock);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    // "Sunday" also starts with "Sun", but the first attempt then fails at ", ", and this one
    // starts over from the full text.
    DateScanner s(text);
    s.OneOf(kLongDays);
    s.Literal(", ");
    int day = s.Digits(2);
    s.Literal("-");
    int month = s.OneOf(kMonths);
    s.Literal("-");
    int year = s.Digits(2);
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" GMT");
    // Two-digit years: 70 to 99 are the 1900s, the rest this century.
    if (s.AtEnd()) return MakeTime(year >= 70 ? 1900 + year : 2000 + year, month, day, clock);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner s(text);
    s.OneOf(kShortDays);
    s.Literal(" ");
    int month = s.OneOf(kMonths);
    s.Literal(" ");
    int day = 0;
    // Index 8 is the tens column of the day, after "Sun Nov ". A day below 10 has a space there,
    // so one digit is read instead of two.
    if (text.size() > 8 && text[8] == ' ') {
      s.Literal(" ");
      day = s.Digits(1);
    } else {
      day = s.Digits(2);
    }
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" ");
    int year = s.Digits(4);
    if (s.AtEnd()) return MakeTime(year, month, day, clock);
  }
  return std::nullopt;
}

}  // namespace http
