#include "util/ascii.hpp"

#include <gtest/gtest.h>

namespace util::ascii {
namespace {

// Both sides are folded, only the ASCII letters are, and a match may sit anywhere in
// the haystack (including its very end) but never run past it.
TEST(AsciiIgnoreCase, StartsWithAndContainsFoldOnlyAsciiLetters) {
  const struct {
    std::string_view text, part;
    bool starts, contains;
  } cases[] = {
      {"SCRIPT>", "script", true, true},  {"script", "SCRIPT", true, true},
      {"scrip", "script", false, false},  {"x-URL(", "url", false, true},
      {"expressioN", "expression", true, true}, {"ur", "url", false, false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false, false},  // "Été" vs "été": not ASCII
      {"abc", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartsWithIgnoreCase(c.text, c.part), c.starts) << c.text << " / " << c.part;
    EXPECT_EQ(ContainsIgnoreCase(c.text, c.part), c.contains) << c.text << " / " << c.part;
  }
}

}  // namespace
}  // namespace util::ascii
