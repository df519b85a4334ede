/*
 * Checks, from a table of URL and host pairs, when controllers::SameSite treats a URL as belonging
 * to the host a request was sent to.
 */
#include "controllers/form_guard.hpp"

#include <gtest/gtest.h>

namespace {

// A missing port stands for the scheme's default, so https with 443 equals the bare host and 8443
// does not. Text before an @ is user information, which leaves evil.example as the host there. The
// file URL must fail although its host and the given one are both empty.
TEST(FormGuardTest, SameSiteComparesHostAndPort) {
  struct Case {
    std::string url, host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://Archive.Example", "archive.example", true},
      {"https://archive.example", "archive.example", true},
      {"https://archive.example:443/page?q", "archive.example", true},
      {"http://archive.example", "archive.example:80", true},
      {"http://[::1]:8080/x", "[::1]:8080", true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
      {"https://archive.example:8443", "archive.example", false},
      {"https://evil.example", "archive.example", false},
      {"https://archive.example.evil.example", "archive.example", false},
      {"https://archive.example@evil.example", "archive.example", false},
      {"null", "archive.example", false},
      {"", "archive.example", false},
      {"/relative", "archive.example", false},
      {"file:///etc/passwd", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controllers::SameSite(c.url, c.host), c.same) << c.url << " vs " << c.host;
  }
}

}  // namespace
