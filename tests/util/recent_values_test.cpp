#include "util/recent_values.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RecentValuesTest, KeepsUnderAKeyInPlaceOfItsOldValueElseOfTheLeastRecentlyUsed) {
  util::RecentValues<std::string, int, 2> recent;
  recent.Keep("a", 1);
  recent.Keep("b", 2);
  recent.Find("a");
  // Kept again with a new value, "a" takes its own place, not that of "b", used longest
  // ago: an old value left beside the new one would be found first.
  recent.Keep("a", 3);
  ASSERT_NE(recent.Find("b"), nullptr);
  ASSERT_NE(recent.Find("a"), nullptr);
  EXPECT_EQ(*recent.Find("a"), 3);
  EXPECT_EQ(*recent.Find("b"), 2);

  // "a" was used longest ago now: a third key takes its place.
  recent.Find("b");
  recent.Keep("c", 4);
  EXPECT_EQ(recent.Find("a"), nullptr);
  EXPECT_EQ(*recent.Find("b"), 2);
  EXPECT_EQ(*recent.Find("c"), 4);
}

}  // namespace
