#include "db/pool.hpp"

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

Pool::~Pool() = default;

util::Result<Lease> Pool::Acquire() {
  std::vector<std::unique_ptr<Connection>> gone;  // closed after the lock is released
  {
    std::lock_guard lock(mutex_);
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->StillOpen()) return Lease(shared_from_this(), std::move(connection));
      --open_;
      gone.push_back(std::move(connection));
    }
    ++open_;
  }
  auto opened = Connection::Open(options_);
  if (!opened) {
    std::lock_guard lock(mutex_);
    --open_;
    return opened.error();
  }
  return Lease(shared_from_this(), std::move(opened).value());
}

void Pool::Return(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (!connection->broken() && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(connection));
      return;
    }
    --open_;
  }
  connection.reset();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  return PoolStats{open_, idle_.size()};
}

}  // namespace db
