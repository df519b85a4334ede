// A member of a real MediaWiki writes, reads and edits a page in headless Chromium, on
// the built program with a real MariaDB and the sample site's security headers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/pages_site.hpp"
#include "app/real_wiki_site.hpp"

namespace apptest {
namespace {

class RealPagesTest : public RealWikiSiteTest {
 protected:
  void SetUp() override {
    EmptyPages();
    site_settings_ = R"(,"server":{"securityHeaders":true})";
    RealWikiSiteTest::SetUp();
  }
};

TEST_F(RealPagesTest, ChromiumWritesAPage) {
  const fs::path shots = ScreenshotFolder("browser-screenshots-pages", "the pages");

  std::string output;
  const auto status = RunBrowserFlow("pages_flow.py", shots.string(), &output);
  EXPECT_EQ(status, std::optional<int>(0)) << output << "\nthe server's log:\n" << app_->Stderr();
  for (const char* name :
       {"page-desktop.png", "page-phone.png", "edit-phone.png", "history-phone.png", "front-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

}  // namespace
}  // namespace apptest
