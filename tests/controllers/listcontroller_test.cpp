/*
 * Runs the list controller behind a real server with the project's sample templates and checks
 * which requests it answers and what the page shows. Requests enter through top_, which asks the
 * mounted controller first and then a marker route that replies 299, so a declined request can be
 * told from an answered one. Guards held by the fixture cover the global configuration,
 * authenticators and sessions that the tests change.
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
  // The controller's router is global, so it is set up once for the suite, starting from an empty
  // router; repeating the setup for each test would work on the same object.
  static void SetUpTestSuite() {
    controllers::ListController = router::Router();
    controllers::InitListController();
  }
  void SetUp() override {
    util::log::ResetLimitsForTest();
    // The angle brackets show whether the page escapes the title.
    server::Main.Config.View.Title = "Test <Archive>";
    view::InitAt(QUILLNEST_SOURCE_DIR);  // the project's sample templates
    top_.Mount("/", controllers::ListController);
    // Registered after the mount on the same path, so it is reached only when the controller has
    // declined.
    top_.Function("/", [](std::string_view, http::ResponseWriter& w, http::Request&,
                          router::auth::User*) {
      w.WriteHeader(299);  // marks what the index route declined
      return true;
    });
  }
  void TearDown() override {
    view::ResetCache();
  }
  // Each call starts its own server and sends one request. The last argument is true for HEAD,
  // whose response has no body to wait for.
  testsupport::RawResponse Fetch(const std::string& method, const std::string& target,
                                 const std::string& headers = "") {
    testsupport::TestServer server(top_.Handler());
    auto r = testsupport::Fetch(server.port(), testsupport::OneShot(method, target, headers),
                                method == "HEAD");
    EXPECT_TRUE(r.has_value());
    // EXPECT does not stop the test, so a failed fetch gives an empty response here instead of
    // reading a missing value.
    return r.value_or(testsupport::RawResponse{});
  }
  router::Router top_;
};

TEST_F(ListControllerTest, AnswersGetForOneSegmentPathsAndDeclinesTheRest) {
  struct Case {
    std::string method, target, headers;
    bool rendered;
  };
  // The path is judged after decoding and without the query, so /?page=2 still counts as the
  // index. Methods are case-sensitive on the request line, yet an X-Method header of "get" turns a
  // POST into an accepted request.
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
  // The name contains markup characters, so the page must show &lt;wren&gt; and never the raw
  // text.
  auto wiki = std::make_shared<testsupport::FakeAuthenticator>(
      "wiki", std::map<std::string, router::auth::UserData>{{"<wren>", {{"role", "admin"}}}});
  router::auth::Register(wiki);
  // The session stores the full ID, whose part before the colon matches the authenticator
  // registered just above.
  auto session = router::auth::OpenSession("wiki:<wren>");
  auto r = Fetch("GET", "/", "Cookie: sessid=" + session->ID + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Signed in as <strong>&lt;wren&gt;</strong>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<span class=\"role\">admin</span>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Not signed in"), std::string::npos);
}

TEST_F(ListControllerTest, SetWithoutBaseGives200EmptyBodyAndOneTemplateErrorLine) {
  // The process ID in the folder name keeps test programs running at the same time apart.
  fs::path site = fs::temp_directory_path() / ("quillnest-nobase-" + std::to_string(::getpid()));
  fs::create_directories(site / "view/templates/base");
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before InitAt is called.
  std::ofstream(site / "view/templates/index.tmpl") << "{{define \"content\"}}x{{end}}";
  std::ofstream(site / "view/templates/base/default.tmpl") << "{{define \"page\"}}y{{end}}";
  view::InitAt(site.string());
  ::testing::internal::CaptureStderr();
  auto r = Fetch("GET", "/");
  std::string log = ::testing::internal::GetCapturedStderr();
  // Removed before the assertions, so that a failing ASSERT leaves no folder behind.
  fs::remove_all(site);
  // The template error appears in the log alone: the visitor still gets status 200, with nothing
  // in the body.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto lines = testsupport::Lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find(" Template error: "), std::string::npos) << lines[0];
}

}  // namespace
