// The program's access log: where its lines go, refusals, and reopening on SIGHUP.
#include <signal.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app/app_fixture.hpp"
#include "support/requests.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;

std::string TargetOf(const std::string& line) {
  return nlohmann::json::parse(line).value("target", "<none>");
}

// The tests differ in their log settings, so SetUp only prepares the site; each test starts the
// program itself and sets port_ before calling Get.
class AccessLogTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    CopySampleSite();
  }

  std::optional<testsupport::RawResponse> Get(const std::string& target, const std::string& headers = "") {
    return testsupport::Fetch(static_cast<std::uint16_t>(port_),
                              testsupport::OneShot("GET", target, headers));
  }

  // Waits until `read` gives at least `count` lines.
  template <class Read>
  std::vector<std::string> WaitForLines(Read read, std::size_t count) {
    // Polls for about two seconds, 200 times 10 ms, because a line can arrive after the client has
    // its answer. On time-out the caller gets whatever is there, and its own size check fails.
    for (int i = 0; i < 200; ++i) {
      auto lines = testsupport::Lines(read());
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(10ms);
    }
    return testsupport::Lines(read());
  }

  int port_ = 0;
};

TEST_F(AccessLogTest, CombinedLinesOnStandardOutputIncludingARefusal) {
  port_ = StartSampleSite("", R"(,"log":{"access":"stdout"})");
  ASSERT_NE(port_, 0);
  auto page = Get("/about", "Referer: http://r.test/\r\nUser-Agent: a \"quoted\" agent\r\n");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // "Bad Header" has no colon, so the request is refused although its request line is well formed;
  // the log still shows that request line.
  auto refused = testsupport::Fetch(static_cast<std::uint16_t>(port_), "GET / HTTP/1.1\r\nBad Header\r\n\r\n");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 400);

  auto lines = WaitForLines([&] { return app_->Stdout(); }, 2);
  ASSERT_EQ(lines.size(), 2u) << app_->Stdout();
  // A line is written once its answer has gone, so the second request's may come first.
  if (lines[0].find("/about") == std::string::npos) std::swap(lines[0], lines[1]);
  // The quotes inside the agent are expected as \x22, so they cannot be taken for the end of the
  // field.
  const std::regex normal(
      R"(^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET /about HTTP/1\.1" 200 )" +
      std::to_string(page->body.size()) + R"( "http://r\.test/" "a \\x22quoted\\x22 agent" \d+\.\d{6}$)");
  EXPECT_TRUE(std::regex_match(lines[0], normal)) << lines[0];
  const std::regex bad(R"(^127\.0\.0\.1 - - \[[^\]]+\] "GET / HTTP/1\.1" 400 15 "-" "-" \d+\.\d{6}$)");
  EXPECT_TRUE(std::regex_match(lines[1], bad)) << lines[1];
  // The log lines of the program stay on standard error, alone.
  EXPECT_EQ(testsupport::Lines(app_->Stderr()).size(), 1u) << app_->Stderr();
}

TEST_F(AccessLogTest, FileIsReopenedOnSighupAndJsonLinesParse) {
  const fs::path log = root_ / "access.log";
  port_ = StartSampleSite("", R"(,"log":{"access":")" + log.string() + R"(","format":"json"})");
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(Get("/"));
  auto read = [](const fs::path& path) {
    // The path is captured by value because the reader outlives this call. A missing file reads as
    // empty text, so WaitForLines keeps polling.
    return [path] {
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  };
  // The first line must be written before the rename, or it could land in the new file and upset
  // both counts below.
  ASSERT_EQ(WaitForLines(read(log), 1).size(), 1u);
  // Renaming does not affect an open descriptor: the program would go on writing to access.log.1
  // until it opens the path again.
  fs::rename(log, root_ / "access.log.1");
  ::kill(app_->pid(), SIGHUP);
  // The reopen happens on the signal thread: retry until the new file appears.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Get("/ui/app.js"));
  auto fresh = WaitForLines(read(log), 1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(TargetOf(fresh[0]), "/ui/app.js");
  auto old = testsupport::Lines(read(root_ / "access.log.1")());
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(TargetOf(old[0]), "/");
  EXPECT_EQ(app_->WaitForExit(10ms), std::nullopt) << "SIGHUP must not stop it";
  EXPECT_EQ(app_->Stdout(), "");
}

TEST_F(AccessLogTest, WithoutTheSettingNothingIsLogged) {
  port_ = StartSampleSite();
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(Get("/"));
  ASSERT_TRUE(testsupport::Fetch(static_cast<std::uint16_t>(port_), "BAD\r\n\r\n"));
  // Stopping first makes the output final, so an empty standard output cannot just mean that a
  // line is late.
  app_->Stop();
  EXPECT_EQ(app_->Stdout(), "");
  auto lines = testsupport::Lines(app_->Stderr());
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  EXPECT_NE(lines[1].find("Stopped on SIGTERM"), std::string::npos);
}

}  // namespace
}  // namespace apptest
