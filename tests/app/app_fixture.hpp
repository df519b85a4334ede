#pragma once
// Runs the built program in a temporary working directory of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace apptest {

namespace fs = std::filesystem;

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("quillnest-app-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "site");
  }
  void TearDown() override {
    app_.reset();
    fs::remove_all(root_);
  }

  fs::path site() const { return root_ / "site"; }
  fs::path home() const { return root_ / "home"; }

  void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The project's own sample templates and UI, copied into the site folder.
  void CopySampleSite() {
    fs::copy(fs::path(QUILLNEST_SOURCE_DIR) / "view", site() / "view", fs::copy_options::recursive);
    fs::copy(fs::path(QUILLNEST_SOURCE_DIR) / "ui", site() / "ui", fs::copy_options::recursive);
  }

  testsupport::ChildProcess& Start(std::vector<std::string> args = {}) {
    testsupport::ChildProcess::Options options;
    options.program = std::string(QUILLNEST_BINARY_DIR) + "/quillnest";
    options.args = std::move(args);
    options.working_directory = site().string();
    options.environment = {{"HOME", home().string()}, {"PWD", site().string()}, {"TZ", "UTC"}};
    app_ = std::make_unique<testsupport::ChildProcess>(options);
    return *app_;
  }

  // Writes a configuration for the sample site on a free port, with the database at an
  // address where nothing listens, starts the program and waits until it answers.
  // `server_extra` joins the "server" section, `sections` the top level (each starting
  // with a comma). Returns the port, or 0 (with a failure recorded) when it never listened.
  // A port that another process took between its choice and the program's bind makes the
  // program end with "Failed to init listen"; then another port is tried.
  int StartSampleSite(const std::string& server_extra = "", const std::string& sections = "") {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = testsupport::FreeLoopbackPort();
      WriteFile(site() / "quillnest.json",
                R"({"view":{"title":"Test Archive"},"db":{"username":"u","password":"p",)"
                R"("database":"quillnest","address":"127.0.0.1:)" +
                    std::to_string(testsupport::FreeLoopbackPort()) +
                    R"("},"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
                    R"(,"ui":"ui")" + server_extra + "}" + sections + "}");
      auto& app = Start();
      if (!app.WaitForStderr("Running: http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(10))) {
        ADD_FAILURE() << app.Stderr();
        return 0;
      }
      // The line comes just before listening: wait until the port answers, and make sure
      // that it is this program that answers.
      bool answered = false;
      for (int i = 0; i < 200 && !answered; ++i) {
        testsupport::RawClient probe(static_cast<std::uint16_t>(port));
        answered = probe.connected();
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (app.Stderr().find("Failed to init listen") != std::string::npos) continue;
      if (answered) return port;
      ADD_FAILURE() << "the server never listened: " << app.Stderr();
      return 0;
    }
    ADD_FAILURE() << "no free port found";
    return 0;
  }

  // Every log line starts with the local date and time.
  static void ExpectLogLine(const std::string& line, const std::string& message) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.size() >= 20 ? line.substr(20) : line, message);
  }

  fs::path root_;
  std::unique_ptr<testsupport::ChildProcess> app_;
};

}  // namespace apptest
