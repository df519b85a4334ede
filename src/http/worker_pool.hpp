#pragma once
// An elastic pool of threads for work that may block (request handlers that wait on the
// database or the wiki). A task never waits for a thread while the pool is below its
// cap: when every thread is busy a new one starts, and threads that stay idle for a
// while end again, down to a small core that is kept warm.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  struct Options {
    std::size_t core_threads = 4;       // kept even when idle
    std::size_t max_threads = 4096;     // beyond this, tasks queue
    std::chrono::milliseconds idle_exit = std::chrono::seconds(30);
  };

  explicit WorkerPool(Options options);
  // Runs every task already submitted, then joins all threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Task task);

  std::size_t thread_count() const;

 private:
  void Run(std::list<std::thread>::iterator self);
  void StartThreadLocked();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that ended; joined on the next start
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace http
