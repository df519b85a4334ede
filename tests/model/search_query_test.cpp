/*
 * Checks how typed search text becomes a boolean full-text expression in which each kept term is
 * required by a plus sign. One table covers words, phrases, stray operators and refusals, along
 * with the words reported as left out. Two further tests pin the limits on characters and on
 * terms.
 */
#include "model/search_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Problem = model::SearchQuery::Problem;

TEST(SearchQueryTest, WordsPhrasesAndWhatTheIndexCannotFind) {
  // Left-out words keep their typed case and order. An apostrophe or hyphen splits a word, so
  // "don't" gives "don" and a "t" too short to search, while an underscore joins. Repeated words
  // are kept twice, a quoted single word loses its quotes, and an unclosed quote runs to the end.
  // The 200-letter word passes the length limit but cannot be found; one letter more is refused as
  // too long.
  const struct {
    std::string typed;
    Problem problem;
    std::string expression;
    std::vector<std::string> left_out;
  } cases[] = {
      {"harbour", Problem::kNone, "+harbour", {}},
      {"  Harbour   dawn ", Problem::kNone, "+Harbour +dawn", {}},
      // Too short, or on the stopword list: requiring them would find nothing.
      {"the harbour at dawn", Problem::kNone, "+harbour +dawn", {"the", "at"}},
      {"ab THE With", Problem::kNothingToFind, "", {"ab", "THE", "With"}},
      // A phrase keeps its short and common words; one with nothing findable goes.
      {"\"hit the old lighthouse\" storm", Problem::kNone, "+\"hit the old lighthouse\" +storm", {}},
      {"\"of the\" storm", Problem::kNone, "+storm", {"of", "the"}},
      {"\"lighthouse\"", Problem::kNone, "+lighthouse", {}},
      {"\"unclosed phrase", Problem::kNone, "+\"unclosed phrase\"", {}},
      // The boolean operators of the full-text syntax are separators, never operators.
      {"+harbour -storm >dawn <dusk (lamp) ~wick lan* @8 \"\"",
       Problem::kNone,
       "+harbour +storm +dawn +dusk +lamp +wick +lan",
       {"8"}},
      {"don't foo_bar x-ray", Problem::kNone, "+don +foo_bar +ray", {"t", "x"}},
      {"<script>alert(1)</script>", Problem::kNone, "+script +alert +script", {"1"}},
      {"Café Zürich 日本語のテキスト", Problem::kNone, "+Café +Zürich +日本語のテキスト", {}},
      {"", Problem::kEmpty, "", {}},
      {" \t\"\" ()+-* ", Problem::kEmpty, "", {}},
      {std::string(200, 'w'),
       Problem::kNothingToFind,
       "",
       {std::string(200, 'w')}},  // longer than the index takes
      {std::string(201, 'a'), Problem::kTooLong, "", {}},
      {"harbour \xFF", Problem::kNotText, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto parsed = model::ParseSearch(c.typed);
    EXPECT_EQ(parsed.problem, c.problem);
    EXPECT_EQ(parsed.expression, c.expression);
    EXPECT_EQ(parsed.left_out, c.left_out);
  }
}

TEST(SearchQueryTest, TwoHundredCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "é ";  // 200 characters, 300 bytes
  // Asks merely that the length is accepted, since one-letter words are too short to be findable
  // anyway.
  EXPECT_NE(model::ParseSearch(text).problem, Problem::kTooLong);
  EXPECT_EQ(model::ParseSearch(text + "é").problem, Problem::kTooLong);
}

TEST(SearchQueryTest, AtMostTwentyTerms) {
  std::string text;
  // The text is 165 characters long, below the length limit, so only the cap on terms can act.
  for (int i = 0; i < 25; ++i) text += "word" + std::to_string(i) + " ";
  const auto parsed = model::ParseSearch(text);
  EXPECT_EQ(parsed.left_out.size(), 5u);
  // Typed plus signs never reach the expression, so counting them counts the terms.
  EXPECT_EQ(std::count(parsed.expression.begin(), parsed.expression.end(), '+'), 20);
}

}  // namespace
