/*
 * Lends connections out through Lease and takes them back when the lease ends. One mutex guards
 * the idle list and the counts, while connecting and closing happen outside it, so a slow server
 * does not hold up other threads. A connection counts in open_ from before its connect starts
 * until it is closed or found dead, and freed_ wakes a waiter when one is returned or fails to
 * open.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "db/connection.hpp"

namespace db {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Lease::Lease(Lease&& other) noexcept = default;

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (connection_) pool_->Return(std::move(connection_));
  pool_.reset();
}

Pool::Pool(Options options) : options_(std::move(options)) {}

// Defined here because destroying the idle connections needs the complete Connection type.
Pool::~Pool() = default;

util::Result<Lease> Pool::Acquire() {
  std::vector<std::unique_ptr<Connection>> gone;  // closed after the lock is released
  {
    std::unique_lock lock(mutex_);
    const auto give_up = std::chrono::steady_clock::now() + options_.open_wait;
    for (;;) {
      // The connection returned last is tried first. Dead ones stop counting at once, which may
      // bring open_ under the cap.
      while (!idle_.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        if (connection->StillOpen()) return Lease(shared_from_this(), std::move(connection));
        --open_;
        gone.push_back(std::move(connection));
      }
      if (options_.max_open == 0 || open_ < options_.max_open) break;
      // Another thread may take what was freed first; the wait then goes on to the same deadline.
      const bool freed = freed_.wait_until(lock, give_up, [&] { return !idle_.empty() || open_ < options_.max_open; });
      if (!freed) {
        return util::MakeError("database: no connection free within " + std::to_string(options_.open_wait.count()) +
                               " ms (" + std::to_string(options_.max_open) + " open, the most allowed)");
      }
    }
    // Reserves the place before unlocking: with 63 of 64 open, a second thread arriving during
    // this connect sees 64 and waits.
    CountOpened();
  }
  auto opened = Connection::Open(options_);
  if (!opened) {
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    freed_.notify_one();
    return opened.error();
  }
  return Lease(shared_from_this(), std::move(opened).value());
}

void Pool::CountOpened() {
  ++open_;
  most_open_ = std::max(most_open_, open_);
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!connection->broken() && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(connection));
    }
  }
  // Still set only if it was not moved into the idle list, as when it is broken or max_idle are
  // already waiting.
  if (connection) {
    // Closed before it stops counting, so that the one opened in its place is never
    // one too many.
    connection.reset();
    std::lock_guard lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, idle_.size(), most_open_};
}

}  // namespace db
