// The header map: order, replacement, the removal of CR, LF and NUL, and the reuse of
// removed entries.
#include "http/headers.hpp"

#include <string>
#include <string_view>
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

// Setting several fields at once is Set of each in turn, whatever the map held: the
// fields where they stood, elsewhere, repeated, spelled in another case, or given twice.
TEST(HeadersTest, SettingSeveralFieldsEqualsSettingEachInTurn) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Fields> starts = {
      {},
      {{"P", "old"}},
      {{"P", "old"}, {"I", "0"}},
      {{"Other", "x"}, {"P", "old"}, {"I", "0"}},
      {{"P", "old"}, {"I", "0"}, {"Other", "x"}},
      {{"I", "0"}, {"P", "old"}},
      {{"P", "1"}, {"P", "old"}, {"I", "0"}},
      {{"p", "old"}, {"i", "0"}},
      {{"P", "old"}, {"I", "0"}, {"I", "again"}},
  };
  const std::vector<Fields> settings = {
      {{"P", "new"}, {"I", "1"}},
      {{"P", "new"}},
      {{"P", "new"}, {"P", "newer"}},
      {{"P", "a\r\nb"}, {"I", "1"}},
  };
  for (const Fields& start : starts) {
    for (const Fields& set : settings) {
      Headers at_once, in_turn;
      for (const auto& [name, value] : start) {
        at_once.Add(name, value);
        in_turn.Add(name, value);
      }
      if (set.size() == 1) {
        at_once.Set({{set[0].first, set[0].second}});
      } else {
        at_once.Set({{set[0].first, set[0].second}, {set[1].first, set[1].second}});
      }
      for (const auto& [name, value] : set) in_turn.Set(name, value);
      EXPECT_EQ(Fields(at_once.begin(), at_once.end()), Fields(in_turn.begin(), in_turn.end()))
          << "start of " << start.size() << " fields, setting " << set.size();
    }
  }
}

// Look-ups skip maps that cannot hold a name; that must hold whatever was removed,
// cleared, copied or moved, and for names that share the skipping test's bit.
TEST(HeadersTest, LookUpsFindWhatTheMapHoldsAfterEveryChange) {
  Headers h;
  h.Add("Content-Length", "1");
  h.Add("Accept-Encoding", "gzip");  // shares the first name's bit
  h.Del("content-length");
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("ACCEPT-ENCODING"), "gzip");
  Headers copy = h;
  EXPECT_EQ(copy.Get("accept-encoding"), "gzip");
  h.clear();
  EXPECT_FALSE(h.Has("Accept-Encoding"));
  h.Add("X", "2");
  EXPECT_EQ(h.Values("x"), std::vector<std::string_view>{"2"});
  Headers moved = std::move(h);
  EXPECT_EQ(moved.Get("X"), "2");
  EXPECT_FALSE(h.Has("X"));  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  h.Add("Y", "3");
  EXPECT_EQ(h.Get("Y"), "3");
  EXPECT_FALSE(h.Has("X"));
}

// A reused map drops a long field rather than keep its memory.
TEST(HeadersTest, KeepSpareRefusesAMapThatHoldsMuch) {
  Headers small, spare;
  small.Add("A", "1");
  KeepSpare(small, spare);
  EXPECT_TRUE(spare.empty());
  EXPECT_GT(spare.held_bytes(), 0u);
  Headers large, other_spare;
  large.Add("Set-Cookie", std::string(8192, 'c'));
  KeepSpare(large, other_spare);
  EXPECT_EQ(other_spare.held_bytes(), 0u);
}

}  // namespace
}  // namespace http
