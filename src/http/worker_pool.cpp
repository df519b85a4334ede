#include "http/worker_pool.hpp"

#include <utility>

namespace http {

WorkerPool::WorkerPool(Options options) : options_(options) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> threads;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Threads remove themselves from threads_ only while not stopping, so the list is
  // stable from here on.
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    finished.swap(finished_);
  }
  for (auto& t : threads) t.join();
  for (auto& t : finished) t.join();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void WorkerPool::Submit(Task task) {
  std::unique_lock lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= options_.max_threads) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  StartThreadLocked();
}

void WorkerPool::StartThreadLocked() {
  for (auto& t : finished_) t.join();
  finished_.clear();
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { Run(self); });
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = ready_.wait_for(lock, options_.idle_exit,
                                  [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke && threads_.size() > options_.core_threads) {
        // Idle long enough: hand this thread's handle to the next starter to join.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before waiting again
    lock.lock();
  }
}

}  // namespace http
