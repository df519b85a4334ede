#include "http/io_lane.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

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
  // Sequentially consistent, paired with the watchdog's going to sleep: either it sees
  // this handler busy and stays awake, or this sees it asleep and wakes it.
  busy_.fetch_add(1, std::memory_order_seq_cst);
  if (watchdog_ != nullptr && watchdog_->sleeping_.load(std::memory_order_seq_cst)) watchdog_->Wake();
}

bool IoLane::Inspect() {
  const std::uint64_t left = left_.load(std::memory_order_relaxed);
  const std::size_t busy = busy_.load(std::memory_order_relaxed);
  const bool saturated = busy > 0 && busy >= thread_count();
  // Saturated at both looks with no handler returning between them: every thread has
  // been inside the same handler for at least one interval.
  const bool stalled = saturated && seen_saturated_ && left == seen_left_;
  const bool active = busy > 0 || left != seen_left_;
  seen_left_ = left;
  seen_saturated_ = saturated;
  stalled_looks_ = stalled ? stalled_looks_ + 1 : 0;
  if (!stalled) return active;
  std::lock_guard lock(mutex_);
  if (!work_ || io_.stopped() || threads_.size() > busy_.load(std::memory_order_relaxed) ||
      threads_.size() >= kMaxThreads) {
    return active;
  }
  // A thread that computes, or waits for a CPU on a loaded machine, gains nothing from
  // another thread competing for the same CPUs, unless it keeps at it for long.
  if (stalled_looks_ < kLongStallLooks && AnyThreadRunnableLocked()) return active;
  StartThreadLocked(/*core=*/false);
  stalled_looks_ = 0;
  seen_saturated_ = false;
  return active;
}

namespace {

// The scheduler state of one of this process's threads ('R' running or runnable, 'S'
// sleeping, 'D' waiting for a device, ...), from /proc; '?' when unknown.
char ThreadState(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return '?';
  // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
  std::string_view stat(text, static_cast<std::size_t>(n));
  auto paren = stat.rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= stat.size()) return '?';
  return stat[paren + 2];
}

}  // namespace

bool IoLane::AnyThreadRunnableLocked() const {
  for (const LaneThread& t : threads_) {
    pid_t tid = t.tid.load(std::memory_order_acquire);
    // A thread that has not yet started running counts as running.
    if (tid == 0 || ThreadState(tid) == 'R') return true;
  }
  return false;
}

void IoLane::StartThreadLocked(bool core) {
  for (auto& t : finished_) t.join();
  finished_.clear();
  threads_.emplace_front();
  auto self = threads_.begin();
  self->thread = std::thread([this, self, core] { Run(self, core); });
  thread_count_.store(threads_.size(), std::memory_order_relaxed);
}

void IoLane::Run(std::list<LaneThread>::iterator self, bool core) {
  self->tid.store(::gettid(), std::memory_order_release);
  while (!io_.stopped()) {
    try {
      if (core) {
        io_.run();
        continue;
      }
      if (io_.run_one_for(kIdleThreadExit) > 0 || io_.stopped()) continue;
    } catch (const std::exception& e) {
      // Only the connection whose completion threw is lost.
      util::log::Limited("http: completion", std::string("http: ") + e.what());
      continue;
    }
    std::lock_guard lock(mutex_);
    if (io_.stopped()) return;  // Join owns the list now
    if (threads_.size() > 1 + busy_.load(std::memory_order_relaxed)) {
      finished_.push_back(std::move(self->thread));
      threads_.erase(self);
      thread_count_.store(threads_.size(), std::memory_order_relaxed);
      return;
    }
  }
}

void IoLane::Join() {
  while (true) {
    std::list<LaneThread> running;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
      finished.swap(finished_);
    }
    if (running.empty() && finished.empty()) return;
    for (auto& t : running) t.thread.join();
    for (auto& t : finished) t.join();
  }
}

// ---- LaneWatchdog -----------------------------------------------------------------

LaneWatchdog::LaneWatchdog(const std::vector<IoLane*>& lanes) : lanes_(lanes) {
  for (IoLane* lane : lanes_) lane->watchdog_ = this;
  thread_ = std::thread([this] { Run(); });
}

LaneWatchdog::~LaneWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool LaneWatchdog::AnyBusy() const {
  for (const IoLane* lane : lanes_) {
    if (lane->busy_.load(std::memory_order_seq_cst) > 0) return true;
  }
  return false;
}

void LaneWatchdog::Wake() {
  {
    std::lock_guard lock(mutex_);
    sleeping_.store(false, std::memory_order_seq_cst);
  }
  changed_.notify_one();
}

void LaneWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (changed_.wait_for(lock, kInterval, [this] { return stop_; })) return;
    lock.unlock();
    bool active = false;
    for (IoLane* lane : lanes_) active = lane->Inspect() || active;
    lock.lock();
    if (active) continue;
    // Nothing ran since the last look: sleep until a handler starts.
    sleeping_.store(true, std::memory_order_seq_cst);
    if (!AnyBusy()) {
      changed_.wait(lock, [this] { return stop_ || !sleeping_.load(std::memory_order_seq_cst); });
    }
    sleeping_.store(false, std::memory_order_seq_cst);
  }
}

}  // namespace http
