#pragma once
// One io_context with its own threads. The server spreads connections over one lane per
// CPU it may run on, because a single io_context shared by many threads spends its time
// contending for the scheduler lock.
//
// Handlers run on the lane's threads (saving two thread switches a request). A lane
// starts with one thread; a LaneWatchdog gives it another when every thread of the lane
// has been inside the same handler for a few milliseconds while blocked (not running or
// waiting for a CPU), or for a good while whatever it does, and threads beyond that need
// end after a while without work. Short handlers, and threads of a busy machine that
// wait their turn for a CPU, therefore add no threads, and a handler that blocks for
// seconds (database, wiki) holds up the lane's other connections only until the
// watchdog's next look.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

class LaneWatchdog;

class IoLane {
 public:
  static constexpr std::size_t kMaxThreads = 1024;
  static constexpr auto kIdleThreadExit = std::chrono::seconds(30);

  IoLane() = default;
  // Stops the lane and waits for its threads (and the handlers they run).
  ~IoLane();
  IoLane(const IoLane&) = delete;
  IoLane& operator=(const IoLane&) = delete;

  boost::asio::io_context& context() { return io_; }

  // Starts the first thread; the lane runs until Stop even when it has no work.
  void Start();
  void Stop();
  // Waits for the lane's threads to end (after Stop).
  void Join();

  // Around every handler call on one of this lane's threads.
  void EnterHandler();
  void LeaveHandler() {
    left_.fetch_add(1, std::memory_order_relaxed);
    busy_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::size_t thread_count() const { return thread_count_.load(std::memory_order_relaxed); }

 private:
  friend class LaneWatchdog;

  // Looks of the watchdog in a row that found the lane stalled, after which a thread
  // starts even though one of the lane's threads is running.
  static constexpr int kLongStallLooks = 30;

  struct LaneThread {
    std::thread thread;
    std::atomic<pid_t> tid{0};  // set by the thread itself
  };

  // The watchdog's look at the lane: starts a thread when every thread has been inside
  // one handler since the previous look (see above). True when the lane ran any handler
  // since then or is running one now.
  bool Inspect();
  // True when one of the lane's threads is running or waiting for a CPU.
  bool AnyThreadRunnableLocked() const;

  // The core thread never ends before Stop; the others end when idle.
  void StartThreadLocked(bool core);
  void Run(std::list<LaneThread>::iterator self, bool core);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mutex_;  // guards the two lists
  std::list<LaneThread> threads_;
  std::vector<std::thread> finished_;  // ended; joined by the next starter
  std::atomic<std::size_t> thread_count_{0};
  std::atomic<std::size_t> busy_{0};      // threads inside a handler
  std::atomic<std::uint64_t> left_{0};    // handler calls that have returned
  LaneWatchdog* watchdog_ = nullptr;      // set before Start

  // The watchdog's own notes from its previous look.
  std::uint64_t seen_left_ = 0;
  bool seen_saturated_ = false;
  int stalled_looks_ = 0;
};

// One thread that looks at a set of lanes every kInterval while any of them runs
// handlers, and sleeps while none does (the next handler wakes it).
class LaneWatchdog {
 public:
  static constexpr auto kInterval = std::chrono::milliseconds(3);

  // The lanes must be started after the watchdog is made, and stopped and joined before
  // it ends.
  explicit LaneWatchdog(const std::vector<IoLane*>& lanes);
  ~LaneWatchdog();
  LaneWatchdog(const LaneWatchdog&) = delete;
  LaneWatchdog& operator=(const LaneWatchdog&) = delete;

 private:
  friend class IoLane;

  void Run();
  void Wake();
  bool AnyBusy() const;

  std::vector<IoLane*> lanes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<bool> sleeping_{false};
  std::thread thread_;
};

}  // namespace http
