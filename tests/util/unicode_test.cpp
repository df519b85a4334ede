#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(CountCharacters, CountsCodePointsAndRefusesMalformedText) {
  const struct {
    std::string text;
    std::optional<std::size_t> count;
  } cases[] = {
      {"", 0},
      {"plain", 5},
      {"Zürich 東京", 9},
      {"\xF0\x9F\x90\x89", 1},             // one emoji, four bytes
      {std::string("a\0b", 3), 3},         // NUL is a character
      {"\xC3", std::nullopt},              // cut short
      {"\xC0\xAF", std::nullopt},          // overlong "/"
      {"\xED\xA0\x80", std::nullopt},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
      {"ok \xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::unicode::CountCharacters(c.text), c.count) << c.text;
  }
}

}  // namespace
