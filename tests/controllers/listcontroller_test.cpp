/*
 * Checks the index page through a loopback server: which requests the controller answers, what the
 * page shows to anonymous and signed-in visitors, and which cookies it sets. The fixture loads the
 * sample templates, mounts the controller's global router in top_ and adds a second handler that
 * answers 299, so that a declined request can be told from a rendered page. Fetch() then sends one
 * request through that chain. Configuration, authenticators and sessions are process-wide state,
 * which the guard members look after between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "controllers/listcontroller.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "server/server.hpp"
#include "support/fake_authenticator.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/requests.hpp"
#include "support/auth_guards.hpp"
#include "support/main_guard.hpp"
#include "view/renderer.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;

class ListControllerTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;  // Config and DB back as they were
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;
  // Runs once for the whole suite. The global router is replaced by an empty one first, so that
  // the routes are registered exactly once even if something filled it before.
  static void SetUpTestSuite() {
    controllers::ListController = router::Router();
    controllers::InitListController();
  }
  void SetUp() override {
    // The limits on repeated log lines outlast a test. Without the reset, a line logged earlier
    // could suppress the one that the last test counts.
    util::log::ResetLimitsForTest();
    // The angle brackets let the tests see that the title is escaped in the page.
    server::Main.Config.View.Title = "Test <Archive>";
    view::InitAt(QUILLNEST_SOURCE_DIR);  // the project's sample templates
    // The order matters: the controller has to be asked before the catch-all handler below, which
    // accepts whatever reaches it.
    top_.Mount("/", controllers::ListController);
    top_.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request&,
                          router::auth::User*) {
      w.WriteHeader(299);  // marks what the index route declined
      return true;
    });
  }
  void TearDown() override {
    view::ResetCache();
  }
  // Starts a server for this one request. The HEAD flag tells the client that no body follows,
  // whatever the headers say. When no response comes, the test is marked as failed and the caller
  // goes on with an empty response.
  testsupport::RawResponse Fetch(const std::string& method, const std::string& target,
                                 const std::string& headers = "") {
    testsupport::TestServer server(top_.Handler());
    auto r = testsupport::Fetch(server.port(), testsupport::OneShot(method, target, headers),
                                method == "HEAD");
    EXPECT_TRUE(r.has_value());
    return r.value_or(testsupport::RawResponse{});
  }
  router::Router top_;
};

TEST_F(ListControllerTest, AnswersGetForOneSegmentPathsAndDeclinesTheRest) {
  struct Case {
    std::string method, target, headers;
    bool rendered;
  };
  // The path is judged after decoding and without its query, so /a%2Fb has two segments while
  // /?page=2 is still the index. The method on the request line must be GET in capitals, yet an
  // X-Method header turns a POST into a GET in either letter case.
  const std::vector<Case> cases = {
      {"GET", "/", "", true},          {"GET", "/about", "", true},
      {"GET", "/index.html", "", true}, {"GET", "/ui", "", true},
      {"GET", "/?page=2", "", true},    {"GET", "/a%2Fb", "", false},  // decoded: /a/b
      {"GET", "/about/", "", false},    {"GET", "/a/b", "", false},
      {"GET", "/ui/", "", false},       {"HEAD", "/", "", false},
      {"POST", "/", "", false},         {"get", "/", "", false},
      {"POST", "/", "X-Method: get\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    auto r = Fetch(c.method, c.target, c.headers);
    if (!c.rendered) {
      EXPECT_EQ(r.status, 299);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>Index - Test &lt;Archive&gt;</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Not signed in"), std::string::npos);
    EXPECT_NE(r.body.find("No pages in the archive yet."), std::string::npos);
  }
}

TEST_F(ListControllerTest, SignedInVisitorSeesNameAndRole) {
  // A session names its user as the authenticator's name, a colon and the user's name. The
  // brackets in this name must come out escaped.
  auto wiki = std::make_shared<testsupport::FakeAuthenticator>(
      "wiki", std::map<std::string, router::auth::UserData>{{"<wren>", {{"role", "admin"}}}});
  router::auth::Register(wiki);
  auto session = router::auth::OpenSession("wiki:<wren>");
  auto r = Fetch("GET", "/", "Cookie: sessid=" + session->ID + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Signed in as <strong>&lt;wren&gt;</strong>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<span class=\"role\">admin</span>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Not signed in"), std::string::npos);
}

// The two cookies expire on their own: a browser that still holds the session but lost
// its token gets a new token, and the sign-out form carries it.
TEST_F(ListControllerTest, ASignedInVisitorWithoutATokenGetsOne) {
  router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
      "wiki", std::map<std::string, router::auth::UserData>{{"wren", {}}}));
  auto session = router::auth::OpenSession("wiki:wren");
  auto r = Fetch("GET", "/", "Cookie: sessid=" + session->ID + "\r\n");
  ASSERT_EQ(r.status, 200);
  const std::string cookie(r.headers.Get("Set-Cookie").value_or(""));
  ASSERT_EQ(cookie.rfind("csrf=", 0), 0u) << cookie;
  // The prefix csrf= takes 5 characters. With the semicolon at position 37, the length is 37 - 5 =
  // 32.
  const std::string token = cookie.substr(5, cookie.find(';') - 5);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(r.body.find(R"(<input type="hidden" name="csrf" value=")" + token + "\">"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(id="signout-submit")"), std::string::npos) << r.body;

  // One that has a token keeps it, and an anonymous visitor is given none.
  auto kept = Fetch("GET", "/", "Cookie: sessid=" + session->ID + "; csrf=" + token + "\r\n");
  EXPECT_FALSE(kept.headers.Has("Set-Cookie"));
  EXPECT_NE(kept.body.find("value=\"" + token + "\""), std::string::npos);
  EXPECT_FALSE(Fetch("GET", "/").headers.Has("Set-Cookie"));
}

// The store slides a session that is in use; the cookie slides with it: the first
// rendered page after a refresh sets it again with the whole lifetime, and no other.
TEST_F(ListControllerTest, ARefreshedSessionsCookieIsSetAgainOnce) {
  router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
      "wiki", std::map<std::string, router::auth::UserData>{{"wren", {}}}));
  auto now = router::auth::Clock::now();
  // The clock reads now by reference, so the additions further down move the time that the session
  // store sees.
  testsupport::SessionClockGuard clock([&] { return now; });
  auto session = std::make_shared<router::auth::Session>();
  // Built by hand instead of with OpenSession(), so that the test knows the ID and can make the
  // session two hours old, which is past the refresh interval.
  session->ID = std::string(32, 'a');
  session->UserID = "wiki:wren";
  session->Time = now - std::chrono::hours(2);
  router::auth::StoreSessionForTest(session);
  // The token cookie is sent as well. Without it the page would set a new csrf cookie, and a
  // missing Set-Cookie could not show that the session was left alone.
  const std::string cookies = "Cookie: sessid=" + session->ID + "; csrf=" + std::string(32, 'b') + "\r\n";
  // 259200 seconds are three days.
  const std::string renewed = "sessid=" + session->ID + "; Path=/; Max-Age=259200; HttpOnly; SameSite=Lax";

  // The refresh comes with a request that no page answers; the next page sets the cookie.
  EXPECT_EQ(Fetch("GET", "/a/b", cookies).status, 299);
  auto first = Fetch("GET", "/", cookies);
  EXPECT_EQ(first.headers.Get("Set-Cookie").value_or("<none>"), renewed);
  EXPECT_EQ(router::auth::SessionTime(*session), now);
  EXPECT_FALSE(Fetch("GET", "/", cookies).headers.Has("Set-Cookie"));
  // This request must not move the session's time. The 2 minutes added next make 61 since the
  // refresh, and that is what brings the cookie back; counted from this request they would not.
  now += std::chrono::minutes(59);
  EXPECT_FALSE(Fetch("GET", "/", cookies).headers.Has("Set-Cookie")) << "within the hour";
  now += std::chrono::minutes(2);
  EXPECT_EQ(Fetch("GET", "/", cookies).headers.Get("Set-Cookie").value_or("<none>"), renewed);
}

TEST_F(ListControllerTest, SetWithoutBaseGives200EmptyBodyAndOneTemplateErrorLine) {
  // The process ID keeps test programs that run side by side out of each other's folder.
  fs::path site = fs::temp_directory_path() / ("quillnest-nobase-" + std::to_string(::getpid()));
  fs::create_directories(site / "view/templates/base");
  // Neither this file nor the one in base/ defines a template named base, so the set loads but the
  // page cannot be executed.
  std::ofstream(site / "view/templates/index.tmpl") << "{{define \"content\"}}x{{end}}";
  std::ofstream(site / "view/templates/base/default.tmpl") << "{{define \"page\"}}y{{end}}";
  view::InitAt(site.string());
  ::testing::internal::CaptureStderr();
  auto r = Fetch("GET", "/");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Removed before the checks, because a failing ASSERT would leave the test and the folder
  // behind.
  fs::remove_all(site);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto lines = testsupport::Lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(" Template error: "), std::string::npos) << lines[0];
}

}  // namespace
