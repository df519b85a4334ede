#pragma once
// The routing library's process-wide tables, as tests change them, put back on the way
// out of a test however it ends: hold a guard as a fixture member or a local.
#include <chrono>
#include <functional>
#include <utility>

#include "router/auth/list.hpp"
#include "router/auth/session.hpp"

namespace testsupport {

// An empty authenticator registry and no user cache (its default), at the start and
// again at the end.
class AuthRegistryGuard {
 public:
  AuthRegistryGuard() { Reset(); }
  ~AuthRegistryGuard() { Reset(); }
  AuthRegistryGuard(const AuthRegistryGuard&) = delete;
  AuthRegistryGuard& operator=(const AuthRegistryGuard&) = delete;

 private:
  static void Reset() {
    router::auth::ClearRegistry();
    router::auth::SetUserCacheTime(std::chrono::milliseconds(0));
  }
};

// An empty in-memory session store with no backend, at the start and again at the end.
class SessionStoreGuard {
 public:
  SessionStoreGuard() { Reset(); }
  ~SessionStoreGuard() { Reset(); }
  SessionStoreGuard(const SessionStoreGuard&) = delete;
  SessionStoreGuard& operator=(const SessionStoreGuard&) = delete;

 private:
  static void Reset() {
    router::auth::UseSessionBackend(nullptr);
    router::auth::ClearSessionsForTest();
  }
};

// The session store reads `now` for its clock while the guard lives, the wall clock after.
class SessionClockGuard {
 public:
  explicit SessionClockGuard(std::function<router::auth::Clock::time_point()> now) {
    router::auth::SetClockForTest(std::move(now));
  }
  ~SessionClockGuard() { router::auth::SetClockForTest({}); }
  SessionClockGuard(const SessionClockGuard&) = delete;
  SessionClockGuard& operator=(const SessionClockGuard&) = delete;
};

}  // namespace testsupport
