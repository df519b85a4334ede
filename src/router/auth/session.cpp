#include "router/auth/session.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "util/log.hpp"
#include "util/random.hpp"
#include "util/slotted_shared_mutex.hpp"

namespace router::auth {

std::string SessionCookieName = "sessid";

namespace {

using namespace std::chrono_literals;

constexpr auto kLifetime = 72h;
constexpr auto kRefreshAfter = 1h;

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Store {
  Store() { sessions.reserve(512); }
  // Every request with a session cookie takes it in shared mode: its readers must not
  // contend with one another.
  util::SlottedSharedMutex sessionMutex;
  std::unordered_map<std::string, std::shared_ptr<Session>, TransparentHash, std::equal_to<>>
      sessions;
  std::function<Clock::time_point()> clock;  // set only by tests, before serving
};

Store& store() {
  static Store instance;
  return instance;
}

Clock::time_point Now() {
  auto& s = store();
  return s.clock ? s.clock() : Clock::now();
}

std::string NewSessionID() {
  std::array<unsigned char, 16> bytes{};
  // A partly filled ID would be guessable; refuse to make one.
  if (util::SecureRandom(bytes.data(), bytes.size()) != bytes.size()) {
    util::log::Fatal("auth: secure random source failed");
  }
  return util::HexEncode(bytes.data(), bytes.size());
}

}  // namespace

std::shared_ptr<Session> FindSession(std::string_view id) {
  auto& s = store();
  std::shared_ptr<Session> session;
  Clock::duration elapsed;
  {
    std::shared_lock lock(s.sessionMutex);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) return nullptr;
    session = it->second;
    elapsed = Now() - session->Time;
  }
  if (elapsed > kLifetime) return nullptr;
  if (elapsed > kRefreshAfter) {
    std::unique_lock lock(s.sessionMutex);
    session->Time = Now();
  }
  return session;
}

void CloseSession(std::string_view id) {
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  if (auto it = s.sessions.find(id); it != s.sessions.end()) s.sessions.erase(it);
}

std::shared_ptr<Session> OpenSession(std::string_view user_id) {
  auto session = std::make_shared<Session>();
  session->ID = NewSessionID();
  session->UserID = std::string(user_id);
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  session->Time = Now();
  s.sessions[session->ID] = session;
  return session;
}

Clock::time_point SessionTime(const Session& session) {
  std::shared_lock lock(store().sessionMutex);
  return session.Time;
}

void StoreSessionForTest(std::shared_ptr<Session> session) {
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  s.sessions[session->ID] = std::move(session);
}

void SetClockForTest(std::function<Clock::time_point()> now) { store().clock = std::move(now); }

void ClearSessionsForTest() {
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  s.sessions.clear();
}

}  // namespace router::auth
