#pragma once
// The in-memory session store: a hash map from session ID to session, guarded by one
// reader/writer lock. Lookups expire sessions after 72 hours and refresh them when more
// than an hour has passed since the last refresh.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace router::auth {

using Clock = std::chrono::system_clock;

struct Session {
  std::string ID;
  std::string UserID;  // a full user ID
  Clock::time_point Time;  // guarded by the store's lock
};

// The name of the cookie that carries the session ID ("sessid").
extern std::string SessionCookieName;

// The valid session under `id`, refreshed when due; null when none or expired.
// The stored session itself is handed out and stays usable after CloseSession.
std::shared_ptr<Session> FindSession(std::string_view id);
// Removes the session under `id`; an unknown ID is no fault.
void CloseSession(std::string_view id);
// Stores and returns a new session for a full user ID, with the current time and an
// ID of 128 random bits in hexadecimal.
std::shared_ptr<Session> OpenSession(std::string_view user_id);

// The session's Time, read under the shared lock.
Clock::time_point SessionTime(const Session& session);

// Tests: store a session with a chosen time, and replace the clock.
void StoreSessionForTest(std::shared_ptr<Session> session);
void SetClockForTest(std::function<Clock::time_point()> now);  // empty resets
void ClearSessionsForTest();

}  // namespace router::auth
