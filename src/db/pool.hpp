#pragma once
// The connection pool behind a database handle: connections are opened on demand, up to
// Options::max_open at once, with no lifetime limit; up to Options::max_idle of them
// wait for reuse.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "db/options.hpp"
#include "util/error.hpp"

namespace db {

class Connection;
class Pool;

struct PoolStats {
  std::size_t open = 0;  // connections in use plus idle ones
  std::size_t idle = 0;
  std::size_t most_open = 0;  // the highest `open` so far
};

// Exclusive use of one connection; gives it back to its pool when destroyed.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Connection& connection() const { return *connection_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection);
  void Release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Options options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // An idle connection that is still open, or else a new one. With max_open connections
  // open, waits up to open_wait for one to come back or close; fails after that.
  util::Result<Lease> Acquire();
  PoolStats Stats() const;

 private:
  friend class Lease;
  // Keeps a healthy connection for reuse while fewer than max_idle wait; closes it otherwise.
  void Return(std::unique_ptr<Connection> connection);
  // Under the lock: one more connection counts as open.
  void CountOpened();

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
  std::size_t most_open_ = 0;
  std::condition_variable freed_;  // a connection came back or closed
};

}  // namespace db
