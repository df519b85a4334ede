#include "http/io_lane.hpp"

#include <exception>
#include <string>

#include "util/log.hpp"

namespace http {

IoLane::~IoLane() {
  Stop();
  Join();
}

void IoLane::Start() {
  std::lock_guard lock(mutex_);
  if (work_) return;
  work_.emplace(io_.get_executor());
  StartThreadLocked(/*core=*/true);
}

void IoLane::Stop() {
  {
    std::lock_guard lock(mutex_);
    work_.reset();
  }
  io_.stop();
}

void IoLane::EnterHandler() {
  std::size_t busy = busy_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (thread_count_.load(std::memory_order_relaxed) > busy) return;
  std::lock_guard lock(mutex_);
  if (threads_.size() <= busy && threads_.size() < kMaxThreads && !io_.stopped()) {
    StartThreadLocked(/*core=*/false);
  }
}

void IoLane::StartThreadLocked(bool core) {
  for (auto& t : finished_) t.join();
  finished_.clear();
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self, core] { Run(self, core); });
  thread_count_.store(threads_.size(), std::memory_order_relaxed);
}

void IoLane::Run(std::list<std::thread>::iterator self, bool core) {
  while (!io_.stopped()) {
    try {
      if (core) {
        io_.run();
        continue;
      }
      if (io_.run_one_for(kIdleThreadExit) > 0 || io_.stopped()) continue;
    } catch (const std::exception& e) {
      // Only the connection whose completion threw is lost.
      util::log::Line(std::string("http: ") + e.what());
      continue;
    }
    std::lock_guard lock(mutex_);
    if (io_.stopped()) return;  // Join owns the list now
    if (threads_.size() > 1 + busy_.load(std::memory_order_relaxed)) {
      finished_.push_back(std::move(*self));
      threads_.erase(self);
      thread_count_.store(threads_.size(), std::memory_order_relaxed);
      return;
    }
  }
}

void IoLane::Join() {
  while (true) {
    std::list<std::thread> running;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
      finished.swap(finished_);
    }
    if (running.empty() && finished.empty()) return;
    for (auto& t : running) t.join();
    for (auto& t : finished) t.join();
  }
}

}  // namespace http
