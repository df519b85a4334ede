#pragma once
// The session store: a hash map from session ID to session, guarded by one reader/writer
// lock. Lookups expire sessions after 72 hours and refresh them when more than an hour has
// passed since the last refresh.
//
// By default sessions live in this process's memory only. With a backend (a database
// table, UseSessionBackend) the map becomes a cache in front of it, under the same rules:
// a lookup that misses reads the backend; a cached session is read again once `recheck`
// has passed since it was last read, so a session closed by another process ends here
// within that time; a refresh is written through; closing deletes the row. IDs that the
// backend does not hold are remembered for `recheck` too (up to `unknown_limit` of them),
// so a cookie that names no session costs no query each time it comes back, and reads for
// IDs not seen before are limited to a rate. A backend that fails answers as "no
// session", with one log line per failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace router::auth {

using Clock = std::chrono::system_clock;

struct Session {
  std::string ID;
  std::string UserID;  // a full user ID
  Clock::time_point Time;  // guarded by the store's lock
  // Set when a lookup refreshes Time, so that the next rendered page sets the session
  // cookie again with the whole lifetime (TakeCookieRenewal); guarded by the store's lock.
  bool CookieDue = false;
};

// The name of the cookie that carries the session ID ("sessid").
extern std::string SessionCookieName;

// The valid session under `id`, refreshed when due; null when none or expired.
// The stored session itself is handed out and stays usable after CloseSession.
std::shared_ptr<Session> FindSession(std::string_view id);
// The full user ID of the session FindSession(id) would give, or nullopt. For a cached
// session that needs neither a re-check nor a refresh (nearly every request) this takes
// no reference to the shared session, whose count every request on every thread would
// otherwise write.
std::optional<std::string> FindSessionUser(std::string_view id);
// Removes the session under `id`; an unknown ID is no fault.
void CloseSession(std::string_view id);
// True once after each refresh of the session under `id` (at most once an hour): the
// caller then sets the session cookie again, so that the browser keeps it as long as the
// store keeps the session.
bool TakeCookieRenewal(std::string_view id);
// Stores and returns a new session for a full user ID, with the current time and an
// ID of 128 random bits in hexadecimal.
std::shared_ptr<Session> OpenSession(std::string_view user_id);

// The session's Time, read under the shared lock.
Clock::time_point SessionTime(const Session& session);

// Where sessions are kept beyond this process. Sessions are named by their ID here; how
// the backend keys them is its own affair.
class SessionBackend {
 public:
  struct Row {
    std::string UserID;
    Clock::time_point Time;
  };
  virtual ~SessionBackend() = default;
  // The row stored for `id`, nullopt when there is none.
  virtual util::Result<std::optional<Row>> Load(std::string_view id) = 0;
  virtual util::Status Insert(std::string_view id, const Row& row) = 0;
  // Moves the row's time forward to `time` (never back).
  virtual util::Status Touch(std::string_view id, Clock::time_point time) = 0;
  virtual util::Status Delete(std::string_view id) = 0;
  // Deletes up to `limit` rows last refreshed before `before`; gives how many it deleted.
  virtual util::Result<std::uint64_t> DeleteExpired(Clock::time_point before, std::size_t limit) = 0;
};

struct SessionBackendOptions {
  // A cached session is read from the backend again after this; zero reads it on every lookup.
  std::chrono::milliseconds recheck{5000};
  // How many IDs that name no session are remembered (the oldest is forgotten first).
  std::size_t unknown_limit = 65536;
  // At most this many lookups a second (and as many at once) read the backend for an ID
  // this process has not seen; beyond that such an ID gets "no session" without a read,
  // so that a client sending ever new IDs cannot load the database. Sessions seen before
  // are not held back. Zero: no limit.
  std::size_t first_reads_per_second = 1000;
  // Expired rows are deleted this often, in at most `sweep_batches` statements of at most
  // `sweep_batch` rows each; zero interval runs no background sweep.
  std::chrono::milliseconds sweep_interval{std::chrono::minutes(10)};
  std::size_t sweep_batch = 1000;
  std::size_t sweep_batches = 10;
};

// Puts `backend` behind the store (null: memory only again). Start-up only, before any
// request; it also starts the background sweep.
void UseSessionBackend(std::shared_ptr<SessionBackend> backend, SessionBackendOptions options = {});
// Deletes expired rows from the backend (bounded as the options say) and forgets expired
// sessions cached in memory; gives how many rows were deleted. The background sweep calls
// it; without a backend it does nothing.
std::uint64_t SweepExpiredSessions();

// Tests: store a session with a chosen time, and replace the clock.
void StoreSessionForTest(std::shared_ptr<Session> session);
void SetClockForTest(std::function<Clock::time_point()> now);  // empty resets
void ClearSessionsForTest();

}  // namespace router::auth
