// The built program's tag API and tag admin page, with a real MariaDB and a real
// MediaWiki to sign in with: over plain HTTP, and in headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/real_wiki_site.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using testsupport::MediaWikiServer;

class RealTagsTest : public RealWikiSiteTest {
 protected:
  // A script's request with a JSON body and the jar's token.
  testsupport::RawResponse SendJSON(Cookies& jar, const std::string& method, const std::string& target,
                                    const std::string& body) {
    const auto port = static_cast<std::uint16_t>(port_);
    const std::string headers =
        jar.Header() + "X-CSRF-Token: " + jar.values["csrf"] +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    testsupport::RawClient client(port);
    auto r = client.RoundTrip(
        testsupport::Request(
            method, target,
            {.headers = headers, .body = body, .host = "127.0.0.1:" + std::to_string(port), .close = true}),
        false, 15s);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(testsupport::RawResponse{});
  }

};

// The routes come after the existing ones; the role is read from the user table on
// every request.
TEST_F(RealTagsTest, TheRoleDecidesWhoMayWrite) {
  Cookies jar;
  OpenForm(jar);
  ASSERT_EQ(
      PostSignIn(jar, std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kPassword)).status,
      303);

  const std::string tag = R"({"Type":"Location","Name":"Harbour"})";
  auto refused = SendJSON(jar, "POST", "/api/tags", tag);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.headers.Get("X-Route-Index").value_or(""), "3");
  EXPECT_EQ(Send("GET", "/admin/tags", jar.Header()).status, 403);

  SetRole("admin");
  auto created = SendJSON(jar, "POST", "/api/tags", tag);
  ASSERT_EQ(created.status, 201) << created.body << app_->Stderr();
  auto page = Send("GET", "/admin/tags", jar.Header());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("X-Route-Index").value_or(""), "4");
  EXPECT_THAT(page.body, ::testing::HasSubstr("data-csrf=\"" + jar.values["csrf"] + "\""));

  auto listed = Send("GET", "/api/tags");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_THAT(listed.body,
              ::testing::MatchesRegex(R"(\[\{"ID":"[0-9a-f]{24}","Type":"Location","Name":"Harbour"\}\])"));
}

TEST_F(RealTagsTest, ChromiumAddsATag) {
  SetRole("admin");
  const fs::path shots = ScreenshotFolder("browser-screenshots-tags", "the tag admin page");

  std::string output;
  const auto status = RunBrowserFlow("tags_flow.py", shots.string(), &output);
  EXPECT_EQ(status, std::optional<int>(0)) << output << "\nthe server's log:\n" << app_->Stderr();
  for (const char* name : {"tags-desktop.png", "tags-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

// A site without the page's template starts, and the page says it is not available.
class TagAdminWithoutTemplateTest : public AppFixture {};

TEST_F(TagAdminWithoutTemplateTest, StartsAndAnswers503) {
  CopySampleSite();
  fs::remove(site() / "view/templates/tagadmin.tmpl");
  const int port = StartSampleSite();
  ASSERT_NE(port, 0);
  auto r = testsupport::Fetch(static_cast<std::uint16_t>(port), testsupport::OneShot("GET", "/admin/tags"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "The tag admin page is not available.");
  auto lines = testsupport::Lines(app_->Stderr());
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" Tag admin page: "));
}

}  // namespace
}  // namespace apptest
