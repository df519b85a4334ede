// The header map: order, replacement, the removal of CR, LF and NUL, and the reuse of
// removed entries.
#include "http/headers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

std::vector<std::pair<std::string, std::string>> Fields(const Headers& h) {
  return {h.begin(), h.end()};
}

TEST(HeadersTest, SetMovesTheFieldToTheEndAndDelRemovesEveryValue) {
  Headers h;
  h.Add("A", "1");
  h.Add("B", "2");
  h.Add("a", "3");
  h.Set("b", "4");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"a", "3"}, {"b", "4"}}));
  h.Del("A");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{{"b", "4"}}));
  EXPECT_EQ(h.Get("B"), "4");
  EXPECT_FALSE(h.Has("a"));
}

TEST(HeadersTest, ClearedAndRefilledShowsOnlyTheNewFields) {
  Headers h;
  for (int i = 0; i < 12; ++i) h.Add("Name-" + std::to_string(i), std::string(40, 'x'));
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  h.Add("Short", "v");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{{"Short", "v"}}));
  EXPECT_EQ(h.Values("Name-1").size(), 0u);
}

TEST(HeadersTest, AMapMovedFromIsEmpty) {
  Headers h;
  h.Add("A", "1");
  Headers taken = std::move(h);
  EXPECT_EQ(taken.Get("A"), "1");
  EXPECT_TRUE(h.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(h.begin(), h.end());
  h.Add("B", "2");
  EXPECT_EQ(Fields(h), (std::vector<std::pair<std::string, std::string>>{{"B", "2"}}));
}

// A value taken from the map itself, while the map grows past its first allocation.
TEST(HeadersTest, AddingAFieldOfTheMapItselfCopiesItFirst) {
  Headers h;
  for (int i = 0; i < 8; ++i) h.Add("Name-" + std::to_string(i), "value " + std::to_string(i));
  h.Add("Copy", *h.Get("Name-3"));
  EXPECT_EQ(h.Get("Copy"), "value 3");
}

// CR, LF and NUL at every position of texts on both sides of a word's length, so that
// the word-at-a-time test and the bytes after the last whole word both see each.
TEST(HeadersTest, LineBreaksAndNulAreRemovedWhereverTheyStand) {
  for (char bad : {'\r', '\n', '\0'}) {
    for (std::size_t length = 1; length <= 24; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string value(length, 'v');
        value[at] = bad;
        Headers h;
        h.Add("Name", value);
        EXPECT_EQ(h.Get("Name")->size(), length - 1) << "byte " << int(bad) << " at " << at << " of " << length;
      }
    }
  }
  // Bytes just above and below the three are kept, as are bytes above 0x7F.
  const std::string kept = std::string("\x0b\x0c\x0e\x1f\x7f\x80\xff\t text");
  EXPECT_EQ(SanitizeHeaderText(kept), kept);
}

}  // namespace
}  // namespace http
