// Finding pages in headless Chromium on the built program with a real MediaWiki and
// MariaDB: an admin adds a tag, a member tags a page with it, a reader marks it as a
// favourite and finds the page under the favourites and by a search.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "app/real_wiki_site.hpp"
#include "db/db.hpp"

namespace apptest {
namespace {

using testsupport::MediaWikiServer;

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

  // The wiki user's local role, with the row made when the user never signed in.
  void SetRole(std::string_view role) {
    auto admin = db::Open(testsupport::MariaDBServer::Shared().AdminOptions());
    ASSERT_THAT(admin, testsupport::IsOk());
    ASSERT_THAT(
        admin.value()->Exec("INSERT INTO `user` (id,role) VALUES (?,?) ON DUPLICATE KEY UPDATE role=?",
                            {MediaWikiServer::kUser, role, role}),
        testsupport::IsOk());
  }
};

TEST_F(RealFindingTest, ChromiumFindsAPage) {
  const fs::path shots = fs::path(QUILLNEST_BINARY_DIR) / "browser-screenshots-finding";
  fs::remove_all(shots);
  fs::create_directories(shots);
  std::cout << "Screenshots of finding pages: " << shots.string() << std::endl;
  RecordProperty("screenshots", shots.string());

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
