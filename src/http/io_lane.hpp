#pragma once
// One io_context with its own threads. The server spreads connections over one lane per
// core, because a single io_context shared by many threads spends its time contending
// for the scheduler lock.
//
// Handlers run on the lane's threads (saving two thread switches a request), so a lane
// keeps at least one thread free: when every thread of the lane is inside a handler, a
// new thread starts, and threads beyond that need end after a while without work. A
// handler that blocks for seconds therefore holds up only its own connection.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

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
  void LeaveHandler() { busy_.fetch_sub(1, std::memory_order_relaxed); }

  std::size_t thread_count() const { return thread_count_.load(std::memory_order_relaxed); }

 private:
  // The core thread never ends before Stop; the others end when idle.
  void StartThreadLocked(bool core);
  void Run(std::list<std::thread>::iterator self, bool core);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::mutex mutex_;  // guards the two lists
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended; joined by the next starter
  std::atomic<std::size_t> thread_count_{0};
  std::atomic<std::size_t> busy_{0};  // threads inside a handler
};

}  // namespace http
