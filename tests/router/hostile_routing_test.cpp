// Hostile requests through a Router on a real loopback server: line breaks and NUL in
// paths and in "X-Method", broken UTF-8 and characters whose lower case has another
// length, and a session cookie hidden among thousands. The route headers carry only
// the matched prefix, never what the request smuggled; the 404 body may echo the path.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/response/text.hpp"
#include "router/router.hpp"
#include "support/fake_authenticator.hpp"
#include "support/hostile_exchange.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"
#include "support/auth_guards.hpp"

namespace {

using testsupport::Get;
using testsupport::HostileAnswer;
using testsupport::SendHostile;

constexpr std::string_view kSmuggled = "Smuggled";
// U+2C65, the lower case of U+023A: one byte longer than its upper case.
const std::string kGrownLower = "\xe2\xb1\xa5";
const std::string kGrownUpperEncoded = "%C8%BA";

// Answers with what the route saw, in the body only.
router::FunctionHandlerFunc Answering(std::string name) {
  return [name](std::string_view matched, http::ResponseWriter& w, http::Request& req,
                router::auth::User* user) {
    router::response::Text(w, 200,
                           name + " " + req.method + " " + std::string(matched) + " " + req.path +
                               " user=" + (user ? user->ID : "none"));
    return true;
  };
}

// Like the index page: answers one-segment paths, declines the rest.
bool OneSegment(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User* user) {
  if (req.path.find('/', 1) != std::string::npos) return false;
  router::response::Text(w, 200, "index " + req.method + " " + req.path + " user=" + (user ? user->ID : "none"));
  return true;
}


std::string HeaderValue(const HostileAnswer& answer, std::string_view name) {
  std::string prefix = std::string(name) + ": ";
  for (const std::string& line : answer.head) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "<none>";
}

class HostileRoutingTest : public ::testing::Test {
 protected:
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;
  void SetUp() override {
    router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
        "fake", std::map<std::string, router::auth::UserData>{{"alice", {}}}));
    session_ = router::auth::OpenSession("fake:alice")->ID;
    router_.Function("/", OneSegment);
    router_.Function("/ui/", Answering("ui"));
    router_.Function("/" + kGrownLower + kGrownLower + kGrownLower + kGrownLower, Answering("grown"));
  }

  router::Router router_;
  std::string session_;
};

TEST_F(HostileRoutingTest, RouteHeadersCarryOnlyTheMatchedPrefix) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string route_path;  // the expected X-Route-Path, "<none>" when no route matched
    std::string body_holds;
  };
  std::string many_cookies = "Cookie: ";
  for (int i = 0; i < 4000; ++i) many_cookies += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  const std::vector<Case> cases = {
      {"encoded CR LF in a path nobody answers", Get("/x/%0d%0aSmuggled:%201%0d%0a%0d%0a"), 404, "/",
       "Not Found: /x/\r\nSmuggled: 1\r\n\r\n"},
      {"encoded CR LF in a one-segment path", Get("/%0D%0ASmuggled:%202"), 200, "/", "index GET /\r\nSmuggled: 2"},
      {"encoded CR LF under an upper-case prefix", Get("/UI/%0d%0aSmuggled:%203"), 200, "/UI/",
       "ui GET /UI/ /UI/\r\nSmuggled: 3"},
      {"encoded NUL in the prefix's place", Get("/u%00/x"), 404, "/", std::string("Not Found: /u\0/x", 16)},
      {"encoded NUL after the prefix", Get("/ui/%00%0d%0a"), 200, "/ui/", std::string("/ui/\0\r\n", 7)},
      {"invalid UTF-8 lower-cased", Get("/%FF%C3%28%ED%A0%80%F4%90%80%80"), 200, "/",
       "index GET /\xff\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80"},
      {"truncated UTF-8 before the prefix's slash", Get("/UI%E2%82/x"), 404, "/", "Not Found: /UI\xe2\x82/x"},
      {"Kelvin sign lower-cases to ASCII k", Get("/%E2%84%AAx/y"), 404, "/", "Not Found: /\xe2\x84\xaax/y"},
      {"lower case longer than the spelling", Get("/" + kGrownUpperEncoded +
                                                  kGrownUpperEncoded + kGrownUpperEncoded + kGrownUpperEncoded +
                                                  "%0d%0aSmuggled:%204/x"),
       // The cut at the prefix's byte length reaches four bytes past the match (the
       // line break and "Sm"); the header keeps those but loses the CR and LF.
       200, "/\xc8\xba\xc8\xba\xc8\xba\xc8\xbaSm", "grown GET"},
      {"CR LF folded into X-Method", Get("/", "X-Method: delete\r\n Smuggled: 5\r\n"), 200, "/",
       "index DELETE SMUGGLED: 5 /"},
      {"encoded CR LF in X-Method stays literal", Get("/", "X-Method: get%0d%0aSmuggled:%206\r\n"), 200, "/",
       "index GET%0D%0ASMUGGLED:%206 /"},
      {"X-Method of broken UTF-8 and sharp s", Get("/", "X-Method: \xff\xc3\xdf\xc3\x9f\r\n"), 200, "/",
       "index \xff\xc3\xdf\xc3\x9f /"},
      {"bare CR in X-Method", Get("/", "X-Method: get\rSmuggled: 7\r\n"), 400, "<none>", ""},
      {"session cookie behind 4,000 others", Get("/", many_cookies + "sessid=" + session_ + "\r\n"), 200, "/",
       "user=alice"},
      {"session cookie with an encoded line break", Get("/", "Cookie: sessid=" + session_ + "%0d%0aSmuggled\r\n"),
       200, "/", "user=none"},
  };
  testsupport::TestServer server(router_.Handler());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileAnswer answer = SendHostile(server.port(), c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw.substr(0, 200);
    ASSERT_FALSE(answer.head.empty());
    for (const std::string& line : answer.head) {
      EXPECT_EQ(line.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << line;
      EXPECT_EQ(line.find(kSmuggled), std::string::npos) << line;
    }
    EXPECT_EQ(HeaderValue(answer, "X-Route-Path"), c.route_path);
    EXPECT_NE(answer.rest.find(c.body_holds), std::string::npos) << answer.rest.substr(0, 300);

    auto after = testsupport::Fetch(server.port(), Get("/after", "Connection: close\r\n"));
    ASSERT_TRUE(after.has_value()) << "no answer after the hostile request";
    EXPECT_EQ(after->body, "index GET /after user=none");
  }
}

}  // namespace
