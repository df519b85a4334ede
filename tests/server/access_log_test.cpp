// Access log lines and the client address behind trusted proxies.
#include "server/access_log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace server {
namespace {

using namespace std::chrono_literals;

// The record points at the header member of the same object, so headers set through f.header after
// construction show up in the line. A copied Fixture would still point at the original's headers.
struct Fixture {
  http::Headers header;
  http::AccessRecord record;
  Fixture(std::string_view method, std::string_view target) {
    record.remote = "192.0.2.7:50123";
    record.method = method;
    record.target = target;
    record.header = &header;
    record.status = 200;
    record.body_bytes = 1234;
    // Lines give the duration in seconds, so 1500 microseconds show as 0.001500 in the combined
    // format and as 0.0015 in JSON.
    record.duration = 1500us;
  }
};

// Returns a value, which rules out ASSERT_THAT: gtest's fatal assertions work only in functions
// returning void. A failed open is recorded by EXPECT_THAT and yields nullptr.
std::unique_ptr<AccessLog> Open(const std::string& format, const std::string& proxies = "") {
  auto log = AccessLog::Open("stderr", format, proxies);
  EXPECT_THAT(log, IsOk());
  return log.ok() ? std::move(log).value() : nullptr;
}

// 2026-12-26 05:40:00 UTC.
constexpr std::int64_t kNow = 1798263600;

class AccessLogTest : public ::testing::Test {
 protected:
  // The expected lines spell out 05:40:00 +0000, so the host's time zone must not reach them.
  // tzset makes the C library read the changed TZ.
  void SetUp() override { ::setenv("TZ", "UTC", 1), ::tzset(); }
};

TEST_F(AccessLogTest, CombinedLineOfANormalRequest) {
  Fixture f("GET", "/about?x=1");
  f.header.Set("Referer", "http://example.test/");
  f.header.Set("User-Agent", "curl/7.88");
  EXPECT_EQ(Open("combined")->Line(f.record, kNow),
            "192.0.2.7 - - [26/Dec/2026:05:40:00 +0000] \"GET /about?x=1 HTTP/1.1\" 200 1234 "
            "\"http://example.test/\" \"curl/7.88\" 0.001500\n");
  // A request with no method, target or headers: the request line and both header fields must each
  // turn into a quoted dash. The header pointer is null here, so Line has to cope with that. The
  // empty format must give the same layout as "combined".
  Fixture refused("", "");
  refused.record.status = 400;
  refused.record.body_bytes = 15;
  refused.record.header = nullptr;
  EXPECT_EQ(Open("")->Line(refused.record, kNow),
            "192.0.2.7 - - [26/Dec/2026:05:40:00 +0000] \"-\" 400 15 \"-\" \"-\" 0.001500\n");
}

// HideInAccessLog takes no log object, so the prefix is registered before any log is opened. The
// three targets vary the token's surroundings: plain, in other capitals with the token repeated in
// the query, and with %66 for the letter f. Each must come out under the registered spelling, with
// [hidden] in place of the token.
TEST_F(AccessLogTest, ASecretInThePathIsHiddenHoweverItIsSpelled) {
  HideInAccessLog("/feeds/favourites/");
  const std::string token = "0123456789abcdef0123456789abcdef";
  for (const std::string& target :
       {"/feeds/favourites/" + token + ".atom", "/FEEDS/Favourites/" + token + ".atom?x=" + token,
        "/feeds/%66avourites/" + token + ".atom"}) {
    Fixture f("GET", target);
    for (const std::string format : {"combined", "json"}) {
      const std::string line = Open(format)->Line(f.record, kNow);
      EXPECT_EQ(line.find(token), std::string::npos) << line;
      EXPECT_NE(line.find("/feeds/favourites/[hidden]"), std::string::npos) << line;
    }
  }
  // Hiding goes by the path, not by what a token looks like: outside the registered prefix the
  // same token stays in the line.
  const std::string site_feed = "/feeds/site.atom?t=" + token;
  Fixture other("GET", site_feed);
  EXPECT_NE(Open("combined")->Line(other.record, kNow).find(token), std::string::npos);
}

TEST_F(AccessLogTest, HostileRequestDataCannotForgeALine) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL. As a plain C string the text would end
  // there, and the escape byte and 0xFF would never be tested.
  const std::string nasty = "/a\r\n127.0.0.1 - - [x] \"GET / HTTP/1.1\" 200 0\"\\\0\x1b[31m\xff"s;
  Fixture f("GET", nasty);
  f.header.Set("User-Agent", "");
  f.header.Add("Referer", nasty);
  // The header map drops CR, LF and NUL itself; the other bytes reach the line.
  const std::string combined = Open("combined")->Line(f.record, kNow);
  // The first line feed found must also be the last byte, so one request gives exactly one line.
  EXPECT_EQ(combined.find('\n'), combined.size() - 1) << combined;
  for (char c : combined.substr(0, combined.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(static_cast<unsigned char>(c)) << " in " << combined;
  }
  // Quotes and backslashes are escaped as \x22 and \x5C, so request data can neither close its
  // quoted field nor imitate an escape.
  EXPECT_NE(combined.find("\"GET /a\\x0D\\x0A127.0.0.1 - - [x] \\x22GET / HTTP/1.1\\x22 200 0\\x22\\x5C\\x00\\x1B[31m\\xFF HTTP/1.1\""),
            std::string::npos)
      << combined;

  const std::string json = Open("json")->Line(f.record, kNow);
  EXPECT_EQ(json.find('\n'), json.size() - 1) << json;
  auto parsed = nlohmann::json::parse(json);
  // The first 40 bytes take in the CR, the LF and both quotes, which must survive the JSON round
  // trip. They end before the NUL and before 0xFF, which is not valid UTF-8.
  EXPECT_EQ(parsed["target"].get<std::string>().substr(0, 40), nasty.substr(0, 40));
  EXPECT_EQ(parsed["status"], 200);
  EXPECT_EQ(parsed["bytes"], 1234);
  EXPECT_EQ(parsed["remote"], "192.0.2.7");
  EXPECT_EQ(parsed["time"], "2026-12-26T05:40:00+0000");
  EXPECT_DOUBLE_EQ(parsed["duration"].get<double>(), 0.0015);
}

TEST_F(AccessLogTest, ForwardedForCountsOnlyFromTrustedProxies) {
  struct Case {
    std::string proxies, remote;
    std::vector<std::string_view> forwarded;
    std::string client;
  };
  const std::vector<Case> cases = {
      {"", "192.0.2.7:1", {"203.0.113.9"}, "192.0.2.7"},
      {"127.0.0.1", "192.0.2.7:1", {"203.0.113.9"}, "192.0.2.7"},
      {"127.0.0.1", "127.0.0.1:1", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", "127.0.0.1:1", {}, "127.0.0.1"},
      // The client can put anything at the left; only the hops the proxies added count.
      {"127.0.0.1, 10.0.0.0/8", "127.0.0.1:1", {"1.1.1.1, 203.0.113.9", "10.1.2.3"}, "203.0.113.9"},
      {"127.0.0.1", "127.0.0.1:1", {"1.1.1.1, evil\" - - [forged]"}, "127.0.0.1"},
      {"::1", "[::1]:8080", {" 2001:db8::5 "}, "2001:db8::5"},
      {"127.0.0.0/8", "[::ffff:127.0.0.2]:9", {"198.51.100.1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    auto proxies = TrustedProxies::Parse(c.proxies);
    ASSERT_THAT(proxies, IsOk()) << c.proxies;
    EXPECT_EQ(proxies->ClientAddress(c.remote, c.forwarded), c.client) << c.proxies << " " << c.remote;
  }
  // A host name, a prefix longer than 32 bits for IPv4, an empty length and a length that is no
  // number must each be refused when parsed.
  for (std::string bad : {"localhost", "10.0.0.0/33", "10.0.0.0/", "::1/x"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad).ok()) << bad;
  }
  EXPECT_FALSE(AccessLog::Open("stderr", "apache", "").ok());
  // A log file that cannot be opened must be reported by Open itself, not at the first line
  // written.
  EXPECT_FALSE(AccessLog::Open("/nonexistent-folder/access.log", "", "").ok());
}

}  // namespace
}  // namespace server
