#pragma once
// The program with the sample site, the shared MariaDB and a real MediaWiki of its own,
// and a way to run one of the headless-Chromium flows of tests/browser against it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/signin_site.hpp"
#include "db/db.hpp"
#include "support/mariadb_server.hpp"
#include "support/mediawiki_server.hpp"

namespace apptest {

class RealWikiSiteTest : public SignInSiteTest {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto wiki = testsupport::MediaWikiServer::Create();
    ASSERT_TRUE(wiki) << wiki.error().message;
    wiki_ = std::move(wiki).value();
    StartSite(wiki_->ApiUrl(), true, site_settings_);
  }

  void TearDown() override {
    AppFixture::TearDown();
    wiki_.reset();
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Sets the wiki user's local role, making the row when the user never signed in.
  void SetRole(std::string_view role) {
    auto admin = db::Open(testsupport::MariaDBServer::Shared().AdminOptions());
    ASSERT_THAT(admin, testsupport::IsOk());
    ASSERT_THAT(
        admin.value()->Exec("INSERT INTO `user` (id,role) VALUES (?,?) ON DUPLICATE KEY UPDATE role=?",
                            {testsupport::MediaWikiServer::kUser, role, role}),
        testsupport::IsOk());
  }

  // The build folder `name`, emptied, for one test's screenshots of `what`; named in the
  // output and the test's record. Each test has a folder of its own: tests run side by
  // side.
  std::filesystem::path ScreenshotFolder(std::string_view name, std::string_view what) {
    const std::filesystem::path shots = std::filesystem::path(QUILLNEST_BINARY_DIR) / name;
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
    std::cout << "Screenshots of " << what << ": " << shots.string() << std::endl;
    RecordProperty("screenshots", shots.string());
    return shots;
  }

  // Runs tests/browser/`script` with the site's address, the wiki user's name and main
  // password, `shots` (the folder for its screenshots) and `more_args`; the script's exit status, or
  // none when it did not end within four minutes. Its profile lives under the test's
  // folder, whose name must stay short: Chromium fails to start when the path of its
  // profile's socket gets near the 108 bytes that a socket path may have.
  std::optional<int> RunBrowserFlow(const std::string& script, const std::string& shots, std::string* output,
                                    const std::vector<std::string>& more_args = {}) {
    testsupport::ChildProcess::Options options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(QUILLNEST_SOURCE_DIR) + "/tests/browser/" + script, BaseUrl(),
                    std::string(testsupport::MediaWikiServer::kUser),
                    std::string(testsupport::MediaWikiServer::kPassword), shots};
    options.args.insert(options.args.end(), more_args.begin(), more_args.end());
    options.working_directory = root_.string();
    options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"},
                           {"TMPDIR", root_.string()}};
    options.end_with_parent = true;
    testsupport::ChildProcess browser(options);
    const auto status = browser.WaitForExit(std::chrono::seconds(240));
    if (!status) browser.Stop();
    *output = browser.Stderr();
    return status;
  }

  std::unique_ptr<testsupport::MediaWikiServer> wiki_;
  // More sections of the site's configuration (",\"section\":{...}"), set before SetUp.
  std::string site_settings_;
};

}  // namespace apptest
