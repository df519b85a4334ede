// When an io lane grows threads: not for short handlers, but soon enough when every
// thread of the lane sits inside a handler that blocks or runs long.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "http/io_lane.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;

// A started lane with its watchdog.
class WatchedLane {
 public:
  WatchedLane() : watchdog_(std::make_unique<LaneWatchdog>(std::vector<IoLane*>{&lane_})) {
    lane_.Start();
  }
  ~WatchedLane() {
    Release();
    lane_.Stop();
    lane_.Join();
    watchdog_.reset();
  }

  // Runs `body` on the lane as a handler.
  template <typename Body>
  void PostHandler(Body body) {
    boost::asio::post(lane_.context(), [this, body] {
      lane_.EnterHandler();
      body();
      lane_.LeaveHandler();
    });
  }

  std::size_t thread_count() const { return lane_.thread_count(); }
  void Release() { release_ = true; }

  // A handler that holds its thread until the test releases it (at most 5 s), sleeping
  // or computing.
  void PostHoldingHandler(bool compute) {
    PostHandler([this, compute] {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!release_ && std::chrono::steady_clock::now() < until) {
        if (!compute) std::this_thread::sleep_for(1ms);
      }
    });
  }

 private:
  IoLane lane_;
  std::unique_ptr<LaneWatchdog> watchdog_;
  std::atomic<bool> release_{false};
};

TEST(IoLaneTest, ShortHandlersAddNoThreads) {
  // The handlers compute rather than sleep: a short sleep, on a machine loaded by the
  // rest of the suite, can overrun two of the watchdog's looks and count, rightly, as
  // blocked, while a computing thread is runnable and has to stay so for far longer.
  WatchedLane lane;
  std::promise<void> done;
  constexpr int kHandlers = 300;
  std::atomic<int> ran{0};
  for (int i = 0; i < kHandlers; ++i) {
    lane.PostHandler([&] {
      const auto until = std::chrono::steady_clock::now() + 200us;
      while (std::chrono::steady_clock::now() < until) {
      }
      if (++ran == kHandlers) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(lane.thread_count(), 1u);
}

TEST(IoLaneTest, AHoldingHandlerDoesNotHoldUpTheNextOne) {
  for (bool compute : {false, true}) {
    SCOPED_TRACE(compute ? "computing" : "blocked");
    WatchedLane lane;
    lane.PostHoldingHandler(compute);
    std::promise<void> next;
    lane.PostHandler([&] { next.set_value(); });
    EXPECT_EQ(next.get_future().wait_for(2s), std::future_status::ready);
#if !defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the spare thread may run the handler before its count is
    // seen here; what matters there is that the next handler was not held up.
    EXPECT_EQ(lane.thread_count(), 2u);
#endif
  }
}

}  // namespace
}  // namespace http
