#include "util/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The lines written to standard error by `body`, without their date-and-time prefix.
template <class F>
std::vector<std::string> Logged(F body) {
  ::testing::internal::CaptureStderr();
  body();
  const std::string text = ::testing::internal::GetCapturedStderr();
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamp)) << line;
    lines.push_back(match.size() > 1 ? match[1].str() : line);
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a newline";
  return lines;
}

TEST(LimitedLogTest, AFloodIsWrittenOnceASecondWithTheCountOfWhatWasLeftOut) {
  auto lines = Logged([] {
    util::log::Limited("flood:", "flood: first, written in full");
    // Threads at once, as requests log: every line is counted exactly once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 1000; ++i) util::log::Limited("flood:", "flood: thread " + std::to_string(t));
      });
    }
    for (auto& thread : threads) thread.join();
    util::log::Limited("other:", "other: a key of its own is not held back");
    util::log::Line("plain lines are never held back");
    // The count comes when the second is over, though no further line of the kind came.
    std::this_thread::sleep_for(1300ms);
    util::log::Limited("flood:", "flood: after the second, in full again");
    util::log::Limited("flood:", "flood: held back");
    std::this_thread::sleep_for(1300ms);
  });
  const std::vector<std::string> expected = {
      "flood: first, written in full",
      "other: a key of its own is not held back",
      "plain lines are never held back",
      "... 4,000 more like this in the last 1.0 s",
      "flood: after the second, in full again",
      "... 1 more like this in the last 1.0 s",
  };
  // A loaded machine may wake the writer of the count a little late.
  static const std::regex late(R"(in the last 1\.[0-4] s$)");
  for (auto& line : lines) line = std::regex_replace(line, late, "in the last 1.0 s");
  EXPECT_EQ(lines, expected);
}

}  // namespace
