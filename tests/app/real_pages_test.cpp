// A member of a real MediaWiki writes, reads and edits a page in headless Chromium, on
// the built program with a real MariaDB and the sample site's security headers.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/pages_site.hpp"
#include "support/mediawiki_server.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using testsupport::MediaWikiServer;

class RealPagesTest : public PagesSiteTest {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    EmptyPages();
    auto wiki = MediaWikiServer::Create();
    ASSERT_TRUE(wiki) << wiki.error().message;
    wiki_ = std::move(wiki).value();
    StartSite(wiki_->ApiUrl(), true, R"(,"server":{"securityHeaders":true})");
  }

  void TearDown() override {
    AppFixture::TearDown();
    wiki_.reset();
  }

  std::unique_ptr<MediaWikiServer> wiki_;
};

// A short name: Chromium's profile folder lies below the test's folder, which is named
// after the test, and its sockets' paths must stay within the 108 bytes of a socket name.
TEST_F(RealPagesTest, ChromiumWritesAPage) {
  // Beside the sign-in test's folder, not in it: that test empties its folder when it
  // starts, which may be while this one runs.
  const fs::path shots = fs::path(QUILLNEST_BINARY_DIR) / "browser-screenshots-pages";
  fs::remove_all(shots);
  fs::create_directories(shots);
  std::cout << "Screenshots of the pages: " << shots.string() << std::endl;
  RecordProperty("screenshots", shots.string());

  testsupport::ChildProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(QUILLNEST_SOURCE_DIR) + "/tests/browser/pages_flow.py",
                  "http://127.0.0.1:" + std::to_string(port_), std::string(MediaWikiServer::kUser),
                  std::string(MediaWikiServer::kPassword), shots.string()};
  options.working_directory = root_.string();
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"},
                         {"TMPDIR", root_.string()}};
  options.end_with_parent = true;
  testsupport::ChildProcess browser(options);
  const auto status = browser.WaitForExit(240s);
  if (!status) browser.Stop();
  EXPECT_EQ(status, std::optional<int>(0)) << browser.Stdout() << browser.Stderr() << "\nthe server's log:\n"
                                           << app_->Stderr();
  for (const char* name : {"page-desktop.png", "page-phone.png", "edit-phone.png", "history-phone.png",
                           "front-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

}  // namespace
}  // namespace apptest
