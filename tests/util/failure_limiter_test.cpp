/*
 * Checks the failure limiter against a clock the tests move by hand, so no test sleeps. The
 * limiters allow three failures per key in ten minutes. Fail and Take add to a key's count, while
 * Wait and Take tell how long the key is held back. Each expected wait is the oldest counted
 * failure's time plus ten minutes, less the present time.
 */
#include "util/failure_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using util::FailureLimiter;

class FailureLimiterTest : public ::testing::Test {
 protected:
  // The limiter reads now_ through the captured `this`, so adding to now_ moves its time, and it
  // must not be used after the fixture is gone.
  FailureLimiter Make(std::size_t capacity = 100) {
    return FailureLimiter({.max_failures = 3, .window = 10min, .capacity = capacity}, [this] { return now_; });
  }
  FailureLimiter::Clock::time_point now_{};
};

TEST_F(FailureLimiterTest, HoldsAKeyBackUntilItsOldestFailureLeavesTheWindow) {
  auto limiter = Make();
  limiter.Fail("a");
  now_ += 2min;
  limiter.Fail("a");
  EXPECT_EQ(limiter.Wait("a"), 0s) << "two failures are allowed";
  // Failures now stand at 0, 2 and 3 minutes, so the wait is 0 + 10 - 3 = 7.
  now_ += 1min;
  limiter.Fail("a");
  EXPECT_EQ(limiter.Wait("a"), 7min);
  EXPECT_EQ(limiter.Wait("b"), 0s);
  now_ += 7min;
  EXPECT_EQ(limiter.Wait("a"), 0s) << "the first failure has left the window";
  limiter.Fail("a");
  EXPECT_EQ(limiter.Wait("a"), 2min) << "now the second failure is the oldest that counts";
}

TEST_F(FailureLimiterTest, TakeCountsAttemptsUntilTheLimitThenOnlyGivesTheWait) {
  auto limiter = Make();
  EXPECT_EQ(limiter.Take("a"), 0s);
  now_ += 4min;
  EXPECT_EQ(limiter.Take("a"), 0s);
  EXPECT_EQ(limiter.Take("a"), 0s);
  EXPECT_EQ(limiter.Take("a"), 6min) << "a fourth attempt within the window waits for the first to leave it";
  now_ += 5min;
  EXPECT_EQ(limiter.Take("a"), 1min) << "a refused attempt does not count";
  // At exactly ten minutes the first attempt no longer counts.
  now_ += 1min;
  EXPECT_EQ(limiter.Take("a"), 0s);
  EXPECT_EQ(limiter.Take("a"), 4min);
}

TEST_F(FailureLimiterTest, ResetForgetsTheKey) {
  auto limiter = Make();
  for (int i = 0; i < 3; ++i) limiter.Fail("a");
  limiter.Reset("a");
  EXPECT_EQ(limiter.Wait("a"), 0s);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST_F(FailureLimiterTest, AFullTableForgetsTheKeyThatFailedLongestAgo) {
  auto limiter = Make(2);
  for (int i = 0; i < 3; ++i) limiter.Fail("old");
  now_ += 1s;
  for (int i = 0; i < 3; ++i) limiter.Fail("new");
  now_ += 1s;
  limiter.Fail("old");  // "old" is now the latest to fail
  limiter.Fail("third");
  EXPECT_EQ(limiter.size(), 2u);
  EXPECT_EQ(limiter.Wait("new"), 0s) << "dropped";
  EXPECT_GT(limiter.Wait("old"), 0s);
  // Expired failures free their place too.
  now_ += 11min;
  EXPECT_EQ(limiter.Wait("old"), 0s);
  EXPECT_EQ(limiter.Wait("third"), 0s);
  EXPECT_EQ(limiter.size(), 0u);
}

}  // namespace
