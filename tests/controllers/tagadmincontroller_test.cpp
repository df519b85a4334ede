/*
 * Checks the tag admin page through a loopback server: who may see it, which methods and paths it
 * answers, and what happens when its template is missing. SetUp() registers a member and an admin
 * and opens a session for each. A test then calls Init() with a template folder, which has to come
 * before Fetch(), since it fills the routers that Fetch() serves. The tests choose the visitor by
 * the cookies they pass.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "controllers/tagadmincontroller.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "server/server.hpp"
#include "support/auth_guards.hpp"
#include "support/fake_authenticator.hpp"
#include "support/main_guard.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"
#include "util/log.hpp"
#include "view/renderer.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Has the 32 characters of a token that the server makes itself, so that it is accepted and kept.
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff";

class TagAdminControllerTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;

  void SetUp() override {
    // Needed for the test that counts log lines: a limit already used up by an earlier test would
    // hide the line.
    util::log::ResetLimitsForTest();
    server::Main.Config.View.Title = "Test Archive";
    router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
        "wiki", std::map<std::string, router::auth::UserData>{{"ada", {{"role", "member"}}},
                                                              {"root", {{"role", "admin"}}}}));
    // Holds the whole cookie pair, not just the ID, so that a test can pass it as it is or join a
    // token to it with a semicolon.
    member_ = "sessid=" + router::auth::OpenSession("wiki:ada")->ID;
    admin_ = "sessid=" + router::auth::OpenSession("wiki:root")->ID;
  }
  void TearDown() override { view::ResetCache(); }

  // The page's route over the templates of `site`.
  void Init(const std::string& site) {
    view::InitRoot(site);
    // Both routers start empty, because the controller's one is global and would otherwise keep
    // the routes of an earlier test.
    controllers::TagAdminController = router::Router();
    controllers::InitTagAdminController();
    top_ = router::Router();
    top_.Mount("/", controllers::TagAdminController);
  }

  testsupport::RawResponse Fetch(const std::string& method, const std::string& target,
                                 const std::string& cookies) {
    testsupport::TestServer server(top_.Handler());
    // An empty string sends no Cookie header at all, which is a visitor with neither session nor
    // token.
    const std::string headers = cookies.empty() ? "" : "Cookie: " + cookies + "\r\n";
    auto r =
        testsupport::Fetch(server.port(), testsupport::OneShot(method, target, headers), method == "HEAD");
    EXPECT_TRUE(r.has_value());
    return r.value_or(testsupport::RawResponse{});
  }

  router::Router top_;
  std::string member_, admin_;
};

TEST_F(TagAdminControllerTest, AdminsGetThePageOthersAreTurnedAway) {
  Init(QUILLNEST_SOURCE_DIR);
  const std::string token = "csrf=" + std::string(kToken);
  struct Case {
    std::string target, cookies;
    int status;
    std::string has, lacks;
  };
  // The body must hold the text in has and must not hold the one in lacks. The second case shows
  // that letter case in the path does not matter. The third sends a token but no session and gets
  // a sign-in link that leads back here. The member is known but lacks the role, hence 403 instead
  // of 401.
  const std::vector<Case> cases = {
      {"/admin/tags", admin_ + "; " + token, 200,
       R"(<div id="tag-admin" data-api="/api/tags" data-csrf=")" + std::string(kToken) + "\">",
       "Only admins"},
      {"/Admin/Tags", admin_ + "; " + token, 200, R"(<option value="Organization">Organization</option>)",
       "Sign in with"},
      {"/admin/tags", token, 401, R"(href="/auth/signin?next=/admin/tags")", "id=\"tag-admin\""},
      {"/admin/tags", member_ + "; " + token, 403, "Only admins can change the tags.", "tagadmin.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.cookies);
    auto r = Fetch("GET", c.target, c.cookies);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
    EXPECT_THAT(r.body, HasSubstr("<title>Tags - Test Archive</title>"));
    EXPECT_THAT(r.body, HasSubstr(c.has));
    EXPECT_THAT(r.body, Not(HasSubstr(c.lacks)));
    EXPECT_FALSE(r.headers.Has("Set-Cookie")) << "the browser's token is kept";
  }
  EXPECT_THAT(Fetch("GET", "/admin/tags", admin_ + "; " + token).body,
              HasSubstr(R"(<script src="/ui/tagadmin.js" defer></script>)"));

  // A browser without a token gets one, and the page holds it.
  auto fresh = Fetch("GET", "/admin/tags", admin_);
  const std::string cookie(fresh.headers.Get("Set-Cookie").value_or(""));
  // Checked with an ASSERT, because substr(5, 32) below throws when the value has fewer than 5
  // characters.
  ASSERT_THAT(cookie, ::testing::StartsWith("csrf="));
  EXPECT_THAT(fresh.body, HasSubstr("data-csrf=\"" + cookie.substr(5, 32) + "\""));

  // The request carries no token, so the 405 also shows that the method is judged without one.
  auto post = Fetch("POST", "/admin/tags", admin_);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow").value_or(""), "GET, HEAD");
  EXPECT_EQ(Fetch("HEAD", "/admin/tags", admin_).status, 200);
  // Other paths under the prefix are not the page's.
  for (std::string other : {"/admin/tagsx", "/admin/tags/", "/admin/tags/x"}) {
    EXPECT_EQ(Fetch("GET", other, admin_).status, 404) << other;
  }
}

TEST_F(TagAdminControllerTest, WithoutItsTemplateThePageIs503AndLogsOnce) {
  const fs::path site = fs::temp_directory_path() / ("quillnest-tagadmin-" + std::to_string(::getpid()));
  fs::create_directories(site / "view/templates/base");
  // Copies the shared layout but not the page's own template, so that is the one thing missing.
  // Overwriting keeps a folder left behind under the same process ID from making the copy throw.
  fs::copy_file(fs::path(QUILLNEST_SOURCE_DIR) / "view/templates/base/default.tmpl",
                site / "view/templates/base/default.tmpl", fs::copy_options::overwrite_existing);
  // Comes before the capture starts, so the line counted below was logged while a request was
  // answered.
  Init(site.string());
  ::testing::internal::CaptureStderr();
  auto first = Fetch("GET", "/admin/tags", admin_);
  // A visitor without a session gets the same 503 as the admin, not the 401 of a working page. The
  // two failures together may log just one line.
  auto second = Fetch("GET", "/admin/tags", "");
  const std::string log = ::testing::internal::GetCapturedStderr();
  fs::remove_all(site);
  for (const auto& r : {first, second}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "The tag admin page is not available.");
  }
  auto lines = testsupport::Lines(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], HasSubstr(" Tag admin page: "));
}

}  // namespace
