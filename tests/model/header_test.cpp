/*
 * Pins the text and JSON forms of page dates and headers. A time is built from a zone's wall
 * clock, formatted, and parsed back, so the formatter and the parser are held to one table. The
 * header test then checks the same date text inside the JSON, where key order counts because whole
 * strings are compared.
 */
#include <gtest/gtest.h>

#include "model/header.hpp"
#include "model/page.hpp"

namespace {

using namespace std::chrono;

// Subtracting the offset gives the instant: 13:00:00.5 at +120 minutes is 11:00:00.5 UTC, and
// 01:00 at -450 minutes is 08:30 UTC.
model::ZonedTime At(sys_days day, nanoseconds since_midnight, minutes offset) {
  // The wall-clock reading in the zone, turned into the instant it names.
  return {day + since_midnight - offset, offset};
}

TEST(TimeTest, RFC3339TextKeepsTheZoneAndShowsFractionsOnlyWhenNotZero) {
  const sys_days day = 2024y / March / 5;
  struct Case {
    model::ZonedTime time;
    std::string text;
  };
  // Fractions drop trailing zeros, so 500 ms prints as .5 while a single nanosecond needs all nine
  // digits. The last two rows lie just inside the range of 64-bit nanoseconds since 1970.
  const std::vector<Case> cases = {
      {At(day, hours(13) + minutes(4) + seconds(5), minutes(0)), "2024-03-05T13:04:05Z"},
      {At(day, hours(13) + milliseconds(500), minutes(120)), "2024-03-05T13:00:00.5+02:00"},
      {At(day, hours(1) + nanoseconds(1), -minutes(7 * 60 + 30)), "2024-03-05T01:00:00.000000001-07:30"},
      {At(1753y / January / 1, nanoseconds(0), minutes(0)), "1753-01-01T00:00:00Z"},
      {At(1677y / September / 22, nanoseconds(0), minutes(0)), "1677-09-22T00:00:00Z"},
      {At(2262y / April / 11, hours(23), minutes(0)), "2262-04-11T23:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::FormatRFC3339(c.time), c.text);
    auto parsed = model::ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.time) << c.text;
  }
  for (const char* bad : {"", "2024-03-05", "2024-03-05T13:04:05", "2024-02-30T00:00:00Z",
                          "2024-03-05T24:00:00Z", "2024-03-05T13:04:05+2:00", "2024-03-05T13:04:05Zx",
                          // Beyond the nanoseconds' years: refused, not overflowed.
                          "1500-01-01T00:00:00Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                          "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z"}) {
    EXPECT_FALSE(model::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(HeaderTest, JSONForm) {
  // The edit date's instant is 09:00 UTC, yet the JSON must show 04:00 with -05:00, the writer's
  // own clock.
  model::Header h;
  h.ID = "0d234ccf5243000012345678";
  h.Name = "The <Long> Night";
  h.Author = "wren";
  h.Category = "stories";
  h.FictionalDate = At(sys_days{1999y / December / 31}, hours(23) + minutes(59), minutes(60));
  h.PublishDate = At(sys_days{2024y / January / 2}, hours(3) + milliseconds(250), minutes(0));
  h.EditDate = At(sys_days{2024y / January / 3}, hours(4), -minutes(300));
  h.Dated = true;

  EXPECT_EQ(model::ToJSON(h).dump(),
            R"({"id":"0d234ccf5243000012345678","name":"The <Long> Night","author":"wren",)"
            R"("category":"stories","fictionalDate":"1999-12-31T23:59:00+01:00",)"
            R"("publishDate":"2024-01-02T03:00:00.25Z","editDate":"2024-01-03T04:00:00-05:00",)"
            R"("dated":true,"primaryTag":null})");

  h.PrimaryTag = std::make_shared<model::Tag>(model::Tag{"abc", "Location", "Harbour"});
  h.Dated = false;
  auto json = model::ToJSON(h);
  // The tag's keys are capitalised, unlike the header's own, so clients depend on both spellings.
  EXPECT_EQ(json["primaryTag"].dump(), R"({"ID":"abc","Type":"Location","Name":"Harbour"})");
  EXPECT_EQ(json["dated"], false);
}

TEST(PageTest, PageMinDateIsTheFirstDayOf1753) {
  model::Init();
  // From 1753-01-01 to 1970-01-01 there are 79,257 days, and 79,257 times 86,400 seconds gives
  // this number.
  EXPECT_EQ(model::PageMinDate.instant.time_since_epoch(), seconds(-6'847'804'800));
  EXPECT_EQ(model::PageMinDate.offset, minutes(0));
}

}  // namespace
