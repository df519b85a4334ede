#include "model/page_generation.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "db/db.hpp"
#include "server/server.hpp"

namespace model {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> generation{0};
// When the marker is read next, as Clock ticks; the minimum means at once.
std::atomic<Clock::rep> next_check{std::numeric_limits<Clock::rep>::min()};
std::mutex checking;     // held by the one request that reads the marker
std::int64_t seen = -1;  // the marker's last value read, under `checking`; -1 before the first

Clock::duration RecheckInterval() {
  const std::int64_t seconds = server::Main.Config.Sessions.RecheckSeconds;
  return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

// The marker's value: the state row's version (0 without the row).
util::Result<std::int64_t> ReadMarker() {
  auto rows = server::Main.DB->Query("SELECT version FROM `page_state` WHERE id=1");
  if (!rows) return rows.error();
  std::int64_t version = 0;
  if (rows->Next()) {
    if (auto error = rows->Scan(version)) return *error;
  } else if (rows->Err()) {
    return *rows->Err();
  }
  return version;
}

}  // namespace

std::uint64_t PagesGeneration() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  if (now >= next_check.load(std::memory_order_relaxed)) {
    // One request reads; the others go on with what is known.
    std::unique_lock lock(checking, std::try_to_lock);
    if (lock.owns_lock() && now >= next_check.load(std::memory_order_relaxed)) {
      next_check.store(now + RecheckInterval().count(), std::memory_order_relaxed);
      auto marker =
          server::Main.DB ? ReadMarker() : util::Result<std::int64_t>(util::MakeError("no database"));
      // Also the first reading counts as a change: what was cached before it may
      // predate a save made elsewhere.
      if (marker && *marker != seen) {
        seen = *marker;
        generation.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }
  return generation.load(std::memory_order_acquire);
}

void NotePagesChanged() { generation.fetch_add(1, std::memory_order_acq_rel); }

util::Status MarkPagesChanged() {
  NotePagesChanged();
  if (!server::Main.DB) return util::MakeError("no database");
  auto marked = server::Main.DB->Exec("UPDATE `page_state` SET version=version+1 WHERE id=1");
  if (!marked) return marked.error();
  return std::nullopt;
}

void RecheckPagesSoon() {
  next_check.store(std::numeric_limits<Clock::rep>::min(), std::memory_order_relaxed);
}

}  // namespace model
