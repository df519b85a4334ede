/*
 * Checks how an address is cut into host and port, and how strictly the port text is then turned
 * into a number.
 */
#include "util/host_port.hpp"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColonAndDropsBrackets) {
  // Brackets go only when they enclose the whole host: "[::1]" has its last colon inside them, so
  // it splits into "[:" and "1]".
  const struct {
    std::string_view text;
    std::string_view host, port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"}, {":80", "", "80"},      {"[::1]:3306", "::1", "3306"},
      {"::1:3306", "::1", "3306"},             {"host:", "host", ""}, {"[::1]", "[:", "1]"},
  };
  for (const auto& c : cases) {
    auto split = SplitHostPort(c.text);
    ASSERT_TRUE(split) << c.text;
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
  }
  // Without a colon there is no result at all, unlike "host:", which gives an empty port.
  EXPECT_FALSE(SplitHostPort("localhost"));
}

TEST(ParsePort, TakesDecimalDigitsUpTo65535) {
  EXPECT_EQ(ParsePort("0"), 0);
  EXPECT_EQ(ParsePort("8080"), 8080);
  EXPECT_EQ(ParsePort("65535"), 65535);
  for (std::string_view text : {"", "65536", " 80", "+80", "-1", "8o", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePort(text)) << text;
  }
}

}  // namespace
}  // namespace util
