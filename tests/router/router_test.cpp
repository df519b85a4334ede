/*
 * Checks which route a Router picks for a request and what client and route see of that choice.
 * The fixture's Get serves a router on a fresh test server, sends one raw request and returns the
 * answer, while Recording routes note what they were offered. Tests then compare the response and
 * its X-Route headers with the list that TakeSeen empties. The session tests extend the fixture
 * with an authenticator, so that a sessid cookie leads to a user. Mounting and body limits are
 * checked on the Router itself, without a request.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/function.hpp"
#include "router/response/text.hpp"
#include "router/router.hpp"
#include "support/fake_authenticator.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"
#include "support/auth_guards.hpp"

namespace {

using testsupport::Fetch;
using testsupport::RawResponse;

// What each route saw of the requests offered to it.
struct Seen {
  std::string route;
  // The matched part in the request's own spelling: "/UI/" for a route registered at "/ui/".
  std::string path;
  // Read after X-Method has been applied, so it can differ from the request line.
  std::string method;
  // The whole path, already percent-decoded.
  std::string request_path;
  // Empty when the route was handed no user.
  std::string user;
};

class DispatchTest : public ::testing::Test {
 protected:
  // A function route that records what it was offered and answers when `answer` holds.
  router::FunctionHandlerFunc Recording(std::string name, std::function<bool(const Seen&)> answer) {
    // The closure keeps a pointer to the fixture. That holds because the server calling it is a
    // local of Get and ends before the fixture does.
    return [this, name, answer](std::string_view path, http::ResponseWriter& w, http::Request& req,
                                router::auth::User* user) {
      Seen s{name, std::string(path), req.method, req.path, user ? user->ID : ""};
      {
        // The handler runs while the test thread waits in Fetch, so both sides take the mutex to
        // touch seen_.
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
      }
      // The offer is recorded before the route decides, so routes that decline show up in seen_
      // too.
      if (!answer(s)) return false;
      router::response::Text(w, 200, name + " " + s.path);
      return true;
    };
  }
  // Empties the list as it returns it, so the next case in a loop starts from nothing.
  std::vector<Seen> TakeSeen() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  // Starts and ends a server for this one request. Without an answer it records a failure and
  // returns a default RawResponse, so the caller's checks fail instead of reading an empty
  // optional.
  RawResponse Get(const router::Router& r, const std::string& request) {
    testsupport::TestServer server(r.Handler());
    auto response = Fetch(server.port(), request);
    EXPECT_TRUE(response.has_value()) << request;
    return response.value_or(RawResponse{});
  }
  static std::string Header(const RawResponse& r, std::string_view name) {
    return std::string(r.headers.Get(name).value_or("<none>"));
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// With no routes nothing is offered, so neither X-Route header is set, unlike a 404 that follows a
// declining route.
TEST_F(DispatchTest, EmptyRouterAnswers404WithTheDecodedPath) {
  router::Router empty;
  auto r = Get(empty, testsupport::OneShot("GET", "/a%20b"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Not Found: /a b");
  EXPECT_EQ(Header(r, "X-Route-Path"), "<none>");
  EXPECT_EQ(Header(r, "X-Route-Index"), "<none>");
}

TEST_F(DispatchTest, RoutesAreOfferedInOrderWithTheMatchedPartInTheRequestsCase) {
  router::Router r;
  // The last slash at index 0 means a path of one segment: "/" is answered here, "/ui/x.js" (last
  // slash at 3) is declined and goes on to the next route.
  r.Function("/", Recording("top", [](const Seen& s) { return s.request_path.rfind('/') == 0; }));
  r.Function("/ui/", Recording("ui", [](const Seen& s) { return s.request_path != "/ui/missing"; }));
  r.Function("/Admin", Recording("admin", [](const Seen&) { return true; }));
  r.Function("/tag", Recording("tag", [](const Seen&) { return true; }));

  struct Case {
    std::string method, target, extra;
    int status;
    std::string body, route_path, route_index;
    std::vector<std::string> offered;  // route names in the order they saw the request
  };
  // The headers name the last route offered, even if it declined: "/ui/missing" ends as 404 with
  // "/ui/" and 1. A prefix matches by bytes, not by segments, so "/tagged/x" reaches "/tag". The
  // path is lowered but the prefix is not, so "/Admin" matches nothing, not even "/Admin/x".
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "top /", "/", "0", {"top"}},
      {"GET", "/ui/x.js", "", 200, "ui /ui/", "/ui/", "1", {"top", "ui"}},
      {"GET", "/UI/App.js", "", 200, "ui /UI/", "/UI/", "1", {"top", "ui"}},
      {"GET", "/ui/missing", "", 404, "Not Found: /ui/missing", "/ui/", "1", {"top", "ui"}},
      {"GET", "/Admin/x", "", 404, "Not Found: /Admin/x", "/", "0", {"top"}},
      {"GET", "/tagged/x", "", 200, "tag /tag", "/tag", "3", {"top", "tag"}},
      {"GET", "/TAGS/x", "", 200, "tag /TAG", "/TAG", "3", {"top", "tag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Get(r, testsupport::OneShot(c.method, c.target, c.extra));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
    EXPECT_EQ(Header(resp, "X-Route-Index"), c.route_index);
    EXPECT_EQ(Header(resp, "X-Route-Path"), c.route_path);
    auto seen = TakeSeen();
    std::vector<std::string> offered;
    for (const auto& s : seen) offered.push_back(s.route);
    EXPECT_EQ(offered, c.offered);
    // What a route gets as its matched part must be the start of the path as sent, capitals
    // included.
    for (const auto& s : seen) EXPECT_EQ(s.request_path.substr(0, s.path.size()), s.path);
  }
}

TEST_F(DispatchTest, XMethodOverridesTheMethodInUpperCase) {
  router::Router r;
  r.Function("/", Recording("any", [](const Seen&) { return true; }));
  struct Case {
    std::string method, header;
    std::string want;
  };
  // An empty X-Method leaves the method alone, and without the header even a lower-case "get"
  // stays as sent: only the override is upper-cased. The "stra" literals are split because the "e"
  // would otherwise be read as one more digit of the hex escape.
  const std::vector<Case> cases = {
      {"POST", "X-Method: delete\r\n", "DELETE"},
      {"POST", "X-Method: \r\n", "POST"},
      {"GET", "X-Method: patch\r\n", "PATCH"},
      {"GET", "X-Method: stra\xc3\x9f" "e\r\n", "STRA\xc3\x9f" "E"},  // simple case mapping keeps sharp s
      {"get", "", "get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.header);
    auto resp = Get(r, testsupport::OneShot(c.method, "/", c.header));
    EXPECT_EQ(resp.status, 200);
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.want);
  }
}

TEST_F(DispatchTest, RouteThatWritesNothingEndsAsAnEmpty200WithTheRouteHeaders) {
  router::Router r;
  // Returning true counts as handled even though nothing was written, so no 404 follows.
  r.Function("/quiet", [](std::string_view, http::ResponseWriter&, http::Request&,
                          router::auth::User*) { return true; });
  auto resp = Get(r, testsupport::OneShot("GET", "/quiet"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(Header(resp, "X-Route-Path"), "/quiet");
  EXPECT_EQ(Header(resp, "X-Route-Index"), "0");
}

// The prefix belongs to the route object, not to its place in the list, so registering it at "/b"
// also changes the entry made for "/a".
TEST_F(DispatchTest, OneRouteObjectRegisteredTwiceKeepsTheLastPrefixAtBothPositions) {
  auto route = std::make_shared<router::functionHandler>(
      Recording("shared", [](const Seen&) { return false; }));
  router::Router r;
  r.Route("/a", route);
  r.Route("/b", route);
  EXPECT_EQ(r.routes().size(), 2u);
  auto under_a = Get(r, testsupport::OneShot("GET", "/a/x"));
  EXPECT_EQ(under_a.status, 404);
  EXPECT_TRUE(TakeSeen().empty());
  auto under_b = Get(r, testsupport::OneShot("GET", "/b/x"));
  EXPECT_EQ(under_b.status, 404);
  EXPECT_EQ(Header(under_b, "X-Route-Index"), "1");
  // Both entries now match "/b/x" and both decline, so the one object is offered the request twice
  // and the header shows the second index, 1.
  EXPECT_EQ(TakeSeen().size(), 2u);
}

TEST_F(DispatchTest, MountJoinsPrefixesAndSharesRouteObjects) {
  struct Case {
    std::string mount, prefix, joined;
  };
  // One slash is dropped where two meet at the seam ("/api/" and "/tags"), but none is added where
  // both lack it: "/api" and "tags" give "/apitags".
  const std::vector<Case> cases = {
      {"/", "/", "/"}, {"/api/", "/tags", "/api/tags"}, {"/api", "/tags", "/api/tags"},
      {"/api", "tags", "/apitags"}, {"//x", "//y", "/x//y"},
  };
  for (const auto& c : cases) {
    router::Router sub, top;
    sub.Function(c.prefix, [](auto, auto&, auto&, auto) { return false; });
    top.Mount(c.mount, sub);
    ASSERT_EQ(top.routes().size(), 1u);
    EXPECT_EQ(top.routes()[0], sub.routes()[0]) << "the very same route object";
    // The prefix is looked up by the object's address, and top keeps its own joined one for it.
    EXPECT_EQ(top.PrefixOf(top.routes()[0].get()), c.joined);
  }
  router::Router sub, top;
  sub.Function("/one", [](auto, auto&, auto&, auto) { return false; });
  top.Mount("/", sub);
  // Mount takes over the routes present at that moment, so this later one reaches sub alone.
  sub.Function("/two", [](auto, auto&, auto&, auto) { return false; });
  EXPECT_EQ(top.routes().size(), 1u) << "routes added after mounting stay behind";
}

TEST_F(DispatchTest, PrefixLongerThanAPathWhoseLowerCaseGrew) {
  // U+023A (2 bytes) lower-cases to U+2C65 (3 bytes): the lowered path outgrows the
  // request's, and the cut must still fit the path as received.
  router::Router r;
  r.Function("/\xe2\xb1\xa5x", Recording("grown", [](const Seen&) { return true; }));
  auto resp = Get(r, testsupport::OneShot("GET", "/%C8%BA"));
  EXPECT_EQ(resp.status, 404) << "the request's own path is too short to cut";
  // The decoded path has 5 bytes: slash, two for U+023A, "x" and "y". Lowered it has 6 and starts
  // with the 5-byte prefix. Cutting the original at 5 yields all of it, "y" included.
  auto longer = Get(r, testsupport::OneShot("GET", "/%C8%BAxy"));
  EXPECT_EQ(longer.status, 200);
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/\xc8\xbaxy") << "cut at the prefix's byte length";
}

// Sessions: the cookie resolves to a user; Logout in a route that handles closes it.
class SessionDispatchTest : public DispatchTest {
 protected:
  // Members are built before SetUp runs, so both guards are in place when the authenticator is
  // registered.
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;
  void SetUp() override {
    wiki_ = std::make_shared<testsupport::FakeAuthenticator>(
        "wiki", std::map<std::string, router::auth::UserData>{{"alice", {}}});
    router::auth::Register(wiki_);
  }
  std::shared_ptr<testsupport::FakeAuthenticator> wiki_;
};

TEST_F(SessionDispatchTest, CookieResolvesTheUserAndUnknownSessionsRunAnonymous) {
  router::Router r;
  r.Function("/", Recording("any", [](const Seen&) { return true; }));
  auto session = router::auth::OpenSession("wiki:alice");
  auto ghost = router::auth::OpenSession("wiki:nobody");
  auto other = router::auth::OpenSession("other:alice");
  struct Case {
    std::string cookie;
    std::string user;
  };
  // Only a session whose authenticator is registered and knows the user gives one. "nobody" is
  // unknown to wiki, no authenticator "other" exists, and the cookie name is matched with its
  // case. Each of these still gets a 200, with no user.
  const std::vector<Case> cases = {
      {"Cookie: sessid=" + session->ID + "\r\n", "alice"},
      {"Cookie: theme=dark; sessid=" + session->ID + "\r\n", "alice"},
      {"Cookie: sessid=unknown\r\n", ""},
      {"Cookie: sessid=" + ghost->ID + "\r\n", ""},
      {"Cookie: sessid=" + other->ID + "\r\n", ""},
      {"Cookie: SESSID=" + session->ID + "\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    auto resp = Get(r, testsupport::OneShot("GET", "/", c.cookie));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Header(resp, "Set-Cookie"), "<none>") << "the cookie is left alone";
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user, c.user);
  }
}

TEST_F(SessionDispatchTest, LogoutClosesTheSessionOnlyWhenTheRouteHandles) {
  for (bool handles : {false, true}) {
    SCOPED_TRACE(handles ? "handles" : "declines");
    router::Router r;
    r.Function("/", [handles](std::string_view, http::ResponseWriter& w, http::Request&,
                              router::auth::User* user) {
      // Logout alone does not close the session. The router does so once the route has returned
      // true, so a declining route leaves it open.
      if (user) user->Logout();
      if (handles) router::response::Text(w, 200, "bye");
      return handles;
    });
    auto session = router::auth::OpenSession("wiki:alice");
    auto resp = Get(r, testsupport::OneShot("GET", "/", "Cookie: sessid=" + session->ID + "\r\n"));
    EXPECT_EQ(resp.status, handles ? 200 : 404);
    // The session must be gone exactly when the route handled the request.
    EXPECT_EQ(router::auth::FindSession(session->ID) == nullptr, handles);
  }
}

// A store of users that does not answer: its Find says so, and the route learns it.
class FailingAuthenticator : public testsupport::FakeAuthenticator {
 public:
  FailingAuthenticator() : FakeAuthenticator("down") {}
  std::unique_ptr<router::auth::User> Find(std::string_view) override {
    // The null below would by itself mean an unknown user, as for "wiki:nobody". Reporting the
    // failure first is what lets a route tell the two apart.
    router::auth::FindFailed(util::MakeError("database: no answer"));
    return nullptr;
  }
};

TEST_F(SessionDispatchTest, ARouteLearnsWhyTheSessionsUserCouldNotBeLookedUp) {
  router::auth::Register(std::make_shared<FailingAuthenticator>());
  router::Router r;
  r.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request&, router::auth::User* user) {
    // Read inside the handler, since the failure belongs to the request being served. Later cases
    // expect "-", so the first one's failure must not linger.
    const auto& failure = router::UserLookupFailure();
    router::response::Text(w, 200,
                           std::string(user ? "user " : "none ") + (failure ? failure->message : "-"));
    return true;
  });
  auto down = router::auth::OpenSession("down:alice");
  auto up = router::auth::OpenSession("wiki:alice");
  auto ghost = router::auth::OpenSession("wiki:nobody");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cookie: sessid=" + down->ID + "\r\n", "none database: no answer"},
      {"Cookie: sessid=" + up->ID + "\r\n", "user -"},
      {"Cookie: sessid=" + ghost->ID + "\r\n", "none -"},
      {"", "none -"},
  };
  for (const auto& [cookie, seen] : cases) {
    EXPECT_EQ(Get(r, testsupport::OneShot("GET", "/", cookie)).body, seen) << cookie;
  }
}

// "/PAGES/Big/x" fits both limits of pages, and the longer prefix gives 1000 rather than 100. The
// limits reach site through Mount at "/", next to the one it sets itself.
TEST(BodyLimitTest, TheLongestPrefixDecidesAndMountCarriesTheLimits) {
  router::Router pages;
  pages.LimitBody("/pages/", 100);
  pages.LimitBody("/pages/big/", 1000);
  router::Router site;
  site.Mount("/", pages);
  site.LimitBody("/up/", 5);
  EXPECT_EQ(site.BodyLimit("/pages/new"), 100u);
  EXPECT_EQ(site.BodyLimit("/PAGES/Big/x"), 1000u) << "matched in lower case, as routes are";
  EXPECT_EQ(site.BodyLimit("/up/x"), 5u);
  // The limit's prefix ends in a slash, so the bare "/pages" is not under it.
  EXPECT_EQ(site.BodyLimit("/pages"), std::nullopt);
  EXPECT_EQ(site.BodyLimit("/other"), std::nullopt);
  EXPECT_EQ(router::Router().BodyLimit("/pages/new"), std::nullopt);
}

TEST(TextTest, WritesTypeStatusAndExactlyTheBody) {
  router::Router r;
  r.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request&, router::auth::User*) {
    // Set first so that the test can show Text replacing it.
    w.Header().Set("Content-Type", "text/html");
    router::response::Text(w, 500, "x");
    return true;
  });
  testsupport::TestServer server(r.Handler());
  auto resp = Fetch(server.port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(resp->body, "x");
  EXPECT_EQ(resp->headers.Get("Content-Length").value_or(""), "1");
}

}  // namespace
