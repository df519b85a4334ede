/*
 * Checks how db::ParseAddress splits one "host:port" text into a host and a numeric port, using a
 * table of texts it accepts and a list it refuses with an error that quotes the text.
 */
#include "db/options.hpp"

#include <gtest/gtest.h>
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace {

TEST(ParseAddress, SplitsHostAndPort) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"127.0.0.1:3306", "127.0.0.1", 3306},
      {"db.example.org:1", "db.example.org", 1},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:3307", "::1", 3307},
  };
  for (const auto& c : cases) {
    auto address = db::ParseAddress(c.text);
    ASSERT_THAT(address, IsOk()) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

TEST(ParseAddress, RefusesMalformedAddresses) {
  // A port of 65536 is one past what 16 bits hold, and the twenty-digit one overflows even 64
  // bits. "::1:3306" is refused because an IPv6 host needs brackets.
  for (const char* text : {"", "127.0.0.1", ":3306", "host:", "host:0", "host:65536", "host:33a", "host: 3306",
                           "host:-1", "host:+1", "::1:3306", "[::1]", "host:99999999999999999999"}) {
    auto address = db::ParseAddress(text);
    ASSERT_FALSE(address.ok()) << text;
    EXPECT_EQ(address.error().message, "invalid database address \"" + std::string(text) + "\"");
  }
}

}  // namespace
