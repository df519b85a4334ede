/*
 * Checks the text form of generated IDs: 24 hex digits, of which the first 16 hold the time and
 * the last 8 differ between calls. IDAt fixes the moment, so that each half can be tested by
 * itself.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "router/generate/id.hpp"

namespace {

using namespace std::chrono;

TEST(IDTest, TwentyFourLowerCaseHexDigits) {
  for (int i = 0; i < 100; ++i) {
    std::string id = router::generate::ID();
    ASSERT_EQ(id.size(), 24u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(IDTest, TimePartIsBigEndianNanosecondsAndOrdersByMoment) {
  system_clock::time_point y2k{seconds(946'684'800)};
  EXPECT_EQ(router::generate::IDAt(y2k).substr(0, 16), "0d234ccf52430000");
  EXPECT_EQ(router::generate::IDAt(system_clock::time_point{}).substr(0, 16), "0000000000000000");
  // Before 1970: the two's complement of the negative count.
  EXPECT_EQ(router::generate::IDAt(system_clock::time_point{nanoseconds(-1)}).substr(0, 16),
            "ffffffffffffffff");

  auto earlier = router::generate::IDAt(y2k);
  // One nanosecond apart, the two time parts already differ, so the comparison is settled before
  // the random digits count.
  auto later = router::generate::IDAt(y2k + nanoseconds(1));
  EXPECT_LT(earlier, later);
  EXPECT_EQ(router::generate::IDAt(y2k).substr(0, 16), earlier.substr(0, 16));
  EXPECT_LT(router::generate::ID(), router::generate::IDAt(system_clock::now() + seconds(1)));
}

TEST(IDTest, RandomPartDiffers) {
  // With the same moment on both sides, only the last eight digits can differ.
  system_clock::time_point moment{seconds(1)};
  EXPECT_NE(router::generate::IDAt(moment).substr(16), router::generate::IDAt(moment).substr(16));
}

}  // namespace
