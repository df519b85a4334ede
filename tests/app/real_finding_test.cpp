// Finding pages in headless Chromium on the built program with a real MediaWiki and
// MariaDB: an admin adds a tag, a member tags a page with it, a reader marks it as a
// favourite and finds the page under the favourites and by a search.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/real_wiki_site.hpp"

namespace apptest {
namespace {

class RealFindingTest : public RealWikiSiteTest {
 protected:
  void SetUp() override {
    for (std::string_view table :
         {"page", "page_revision", "page_state", "page_tag", "favorite_tag", "feed_token"}) {
      ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate({table}), testsupport::IsOk());
    }
    site_settings_ = R"(,"server":{"securityHeaders":true})";
    RealWikiSiteTest::SetUp();
  }
};

TEST_F(RealFindingTest, ChromiumFindsAPage) {
  const fs::path shots = ScreenshotFolder("browser-screenshots-finding", "finding pages");

  // One wiki account plays the three parts, with its role changed in between.
  for (const auto& [phase, role] :
       {std::pair{"admin", "admin"}, {"member", "member"}, {"reader", "reader"}}) {
    SCOPED_TRACE(phase);
    SetRole(role);
    std::string output;
    const auto status = RunBrowserFlow("finding_flow.py", shots.string(), &output, {phase});
    ASSERT_EQ(status, std::optional<int>(0)) << output << "\nthe server's log:\n" << app_->Stderr();
  }
  for (const char* name : {"finding-page-desktop.png", "finding-desktop.png", "finding-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

}  // namespace
}  // namespace apptest
