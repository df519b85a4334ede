#include "router/auth/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "router/auth/list.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/slotted_shared_mutex.hpp"
#include "util/string_hash.hpp"

namespace router::auth {

std::string SessionCookieName = "sessid";

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kLifetime = 72h;
constexpr auto kRefreshAfter = 1h;
constexpr std::size_t kIDBytes = 16;
// After a failed read, lookups that need the backend answer "no session" for this long
// without trying it: an unreachable database is not asked (nor logged about) by every
// request, and one that has just come back is not met by all of them at once.
constexpr auto kBackOff = 250ms;

// One session in the map. With a backend, also when its row was last read and whether a
// lookup is reading it now (so that one lookup re-reads while the others go on).
struct Cached {
  explicit Cached(std::shared_ptr<Session> s) : session(std::move(s)) {}
  std::shared_ptr<Session> session;
  std::atomic<Steady::rep> checked{Steady::now().time_since_epoch().count()};
  std::atomic<bool> checking{false};
  // The last re-read failed: until one succeeds, the session is not vouched for.
  std::atomic<bool> unreadable{false};
};

// IDs the backend does not hold, each for a while; at most `limit`, the oldest dropped first.
class UnknownIDs {
 public:
  void Configure(std::size_t limit, Steady::duration keep) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
    keep_ = keep;
    ids_.clear();
    order_.clear();
  }

  bool Contains(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return false;
    if (Steady::now() < it->second) return true;
    ids_.erase(it);  // its place in order_ goes when it reaches the front
    return false;
  }

  void Add(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (limit_ == 0) return;
    auto until = Steady::now() + keep_;
    auto [it, inserted] = ids_.try_emplace(std::string(id), until);
    if (!inserted) {
      it->second = until;
      return;
    }
    order_.push_back(it->first);
    while (order_.size() > limit_) {
      // An entry dropped earlier (expired, or forgotten) may have been added again since;
      // only the newest order_ entry of a key is the key's own, so this errs only on the
      // side of forgetting early.
      ids_.erase(order_.front());
      order_.pop_front();
    }
  }

  void Forget(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Steady::time_point, util::StringHash, std::equal_to<>> ids_;
  std::deque<std::string> order_;
  std::size_t limit_ = 0;
  Steady::duration keep_{};
};

// A token bucket: up to `rate` takes a second, and `rate` at once after a quiet second.
class RateLimit {
 public:
  void Configure(std::size_t rate) {
    std::lock_guard lock(mutex_);
    rate_ = static_cast<double>(rate);
    tokens_ = rate_;
    last_ = Steady::now();
  }

  bool Take() {
    std::lock_guard lock(mutex_);
    if (rate_ == 0) return true;
    const auto now = Steady::now();
    tokens_ = std::min(rate_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::mutex mutex_;
  double rate_ = 0;
  double tokens_ = 0;
  Steady::time_point last_{};
};

struct Store {
  Store() { sessions.reserve(512); }
  // Every request with a session cookie takes it in shared mode: its readers must not
  // contend with one another.
  util::SlottedSharedMutex sessionMutex;
  std::unordered_map<std::string, std::shared_ptr<Cached>, util::StringHash, std::equal_to<>> sessions;
  std::function<Clock::time_point()> clock;  // set only by tests, before serving

  // Set at start-up only; read without a lock afterwards.
  std::shared_ptr<SessionBackend> backend;
  SessionBackendOptions options;
  UnknownIDs unknown;
  RateLimit first_reads;
  std::atomic<Steady::rep> unavailable_until{0};
  // Counts CloseSession calls, before and after the row is deleted (under the exclusive
  // lock): a lookup that read a row while a close was under way must not cache it, or a
  // signed-out session would live on here until its re-check.
  std::uint64_t closes = 0;

  // The background sweep; declared last so that it stops before the rest goes away.
  std::mutex sweep_mutex;
  std::condition_variable_any sweep_wake;
  std::jthread sweeper;
};

Store& store() {
  static Store instance;
  return instance;
}

Clock::time_point Now() {
  auto& s = store();
  return s.clock ? s.clock() : Clock::now();
}

std::string NewSessionID() { return util::RandomHex(kIDBytes); }

// The form of every ID that OpenSession makes. Anything else (a huge value, control
// bytes, another length) cannot name a stored session, so it is never looked up.
bool MadeHere(std::string_view id) { return util::IsRandomHex(id, kIDBytes); }

// Every request may meet a failing database: at most a line a second, the rest counted.
void LogFailure(const util::Error& error) {
  util::log::Limited("Session store:", "Session store: " + error.message);
}

bool BackingOff(const Store& s) {
  return Steady::now().time_since_epoch().count() < s.unavailable_until.load(std::memory_order_relaxed);
}

// Reads the row of `id`, or fails (logged) without asking while backing off.
util::Result<std::optional<SessionBackend::Row>> ReadRow(Store& s, std::string_view id) {
  if (BackingOff(s)) return util::MakeError("");
  auto row = s.backend->Load(id);
  if (!row.ok()) {
    LogFailure(row.error());
    s.unavailable_until.store((Steady::now() + kBackOff).time_since_epoch().count(), std::memory_order_relaxed);
  }
  return row;
}

bool RecheckDue(const Cached& cached, Steady::time_point now, const SessionBackendOptions& options) {
  return now - Steady::time_point(Steady::duration(cached.checked.load(std::memory_order_relaxed))) >=
         options.recheck;
}

// Reads the row of a cached session again: gone means gone here too, and the row's time
// (a refresh by another process) is taken over; the row is what counts, also when a
// write of this process's own refresh failed (the next lookup refreshes it again). False
// when the session is no longer valid for this lookup.
bool Recheck(Store& s, const std::shared_ptr<Cached>& cached) {
  struct Done {
    const std::shared_ptr<Cached>& cached;
    ~Done() { cached->checking.store(false); }
  } done{cached};
  const std::string& id = cached->session->ID;
  auto row = ReadRow(s, id);
  if (!row.ok()) {
    cached->unreadable.store(true);
    return false;  // read again by the next lookup
  }
  cached->unreadable.store(false);
  if (!row.value()) {
    {
      std::unique_lock lock(s.sessionMutex);
      if (auto it = s.sessions.find(id); it != s.sessions.end() && it->second == cached) s.sessions.erase(it);
    }
    s.unknown.Add(id);
    return false;
  }
  std::unique_lock lock(s.sessionMutex);
  cached->session->Time = row.value()->Time;
  cached->checked.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
  return true;
}

// A session that the map does not hold, read from the backend and cached.
std::shared_ptr<Session> Load(Store& s, std::string_view id) {
  if (!MadeHere(id) || s.unknown.Contains(id) || !s.first_reads.Take()) return nullptr;
  std::uint64_t closes;
  {
    std::shared_lock lock(s.sessionMutex);
    closes = s.closes;
  }
  auto row = ReadRow(s, id);
  if (!row.ok()) return nullptr;
  if (!row.value()) {
    s.unknown.Add(id);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  session->ID = std::string(id);
  session->UserID = std::move(row.value()->UserID);
  session->Time = row.value()->Time;
  std::unique_lock lock(s.sessionMutex);
  // A close since the read: this request may go on with what it read, but nothing is cached.
  if (s.closes != closes) return session;
  // Another lookup may have cached it meanwhile; keep one object per session.
  auto [it, inserted] = s.sessions.try_emplace(session->ID, std::make_shared<Cached>(session));
  return it->second->session;
}

void SweepLoop(std::stop_token stop) {
  auto& s = store();
  while (true) {
    {
      std::unique_lock lock(s.sweep_mutex);
      s.sweep_wake.wait_for(lock, stop, s.options.sweep_interval, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
    }
    SweepExpiredSessions();
  }
}

}  // namespace

std::shared_ptr<Session> FindSession(std::string_view id) {
  auto& s = store();
  std::shared_ptr<Cached> cached;
  bool recheck = false;
  std::optional<Clock::duration> elapsed;
  {
    std::shared_lock lock(s.sessionMutex);
    auto it = s.sessions.find(id);
    if (it != s.sessions.end()) {
      cached = it->second;
      recheck = s.backend && RecheckDue(*cached, Steady::now(), s.options);
      if (!recheck) elapsed = Now() - cached->session->Time;
    }
  }
  std::shared_ptr<Session> session;
  if (cached) {
    if (recheck) {
      // One lookup re-reads the row; the others meanwhile go by the cached copy, unless
      // the last re-read failed (the database is unreachable: no session, as for a miss).
      if (!cached->checking.exchange(true)) {
        if (!Recheck(s, cached)) return nullptr;
      } else if (cached->unreadable.load()) {
        return nullptr;
      }
    }
    session = cached->session;
  } else {
    if (!s.backend) return nullptr;
    session = Load(s, id);
    if (!session) return nullptr;
  }

  if (!elapsed) {
    std::shared_lock lock(s.sessionMutex);
    elapsed = Now() - session->Time;
  }
  if (*elapsed > kLifetime) return nullptr;
  if (*elapsed > kRefreshAfter) {
    Clock::time_point refreshed;
    bool due;
    {
      std::unique_lock lock(s.sessionMutex);
      refreshed = Now();
      // A lookup that raced this one may have refreshed it already; only one writes through.
      due = refreshed - session->Time > kRefreshAfter;
      session->Time = refreshed;
      if (due) session->CookieDue = true;
    }
    if (due && s.backend) {
      if (auto error = s.backend->Touch(session->ID, refreshed)) LogFailure(*error);
    }
  }
  return session;
}

std::optional<std::string> FindSessionUser(std::string_view id) {
  auto& s = store();
  {
    std::shared_lock lock(s.sessionMutex);
    auto it = s.sessions.find(id);
    if (it != s.sessions.end() && !(s.backend && RecheckDue(*it->second, Steady::now(), s.options))) {
      const Session& session = *it->second->session;
      const Clock::duration elapsed = Now() - session.Time;
      if (elapsed > kLifetime) return std::nullopt;
      if (elapsed <= kRefreshAfter) return session.UserID;
    }
  }
  // A miss, a re-check or a refresh: the full lookup.
  auto session = FindSession(id);
  if (!session) return std::nullopt;
  return session->UserID;
}

void CloseSession(std::string_view id) {
  auto& s = store();
  std::shared_ptr<Cached> removed;
  {
    std::unique_lock lock(s.sessionMutex);
    ++s.closes;
    if (auto it = s.sessions.find(id); it != s.sessions.end()) {
      removed = std::move(it->second);
      s.sessions.erase(it);
    }
  }
  if (removed) ForgetUser(removed->session->UserID);
  if (!s.backend || !MadeHere(id)) return;
  if (auto error = s.backend->Delete(id)) LogFailure(*error);
  s.unknown.Add(id);
  // Again once the row is gone: a lookup that counted after the first step may have read
  // the row before it went, and cached it since.
  std::unique_lock lock(s.sessionMutex);
  ++s.closes;
  if (auto it = s.sessions.find(id); it != s.sessions.end()) s.sessions.erase(it);
}

bool TakeCookieRenewal(std::string_view id) {
  auto& s = store();
  std::shared_ptr<Cached> cached;
  {
    std::shared_lock lock(s.sessionMutex);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end() || !it->second->session->CookieDue) return false;
    cached = it->second;
  }
  std::unique_lock lock(s.sessionMutex);
  if (!cached->session->CookieDue) return false;  // another request took it
  cached->session->CookieDue = false;
  return true;
}

std::shared_ptr<Session> OpenSession(std::string_view user_id) {
  auto session = std::make_shared<Session>();
  session->ID = NewSessionID();
  session->UserID = std::string(user_id);
  auto& s = store();
  ForgetUser(user_id);
  Clock::time_point time;
  {
    std::unique_lock lock(s.sessionMutex);
    time = session->Time = Now();
    s.sessions[session->ID] = std::make_shared<Cached>(session);
  }
  if (s.backend) {
    s.unknown.Forget(session->ID);
    // Without its row the session holds in this process only, until its next re-check.
    if (auto error = s.backend->Insert(session->ID, {session->UserID, time})) LogFailure(*error);
  }
  return session;
}

Clock::time_point SessionTime(const Session& session) {
  std::shared_lock lock(store().sessionMutex);
  return session.Time;
}

void UseSessionBackend(std::shared_ptr<SessionBackend> backend, SessionBackendOptions options) {
  auto& s = store();
  if (s.sweeper.joinable()) {
    s.sweeper.request_stop();
    s.sweeper.join();
  }
  s.backend = std::move(backend);
  s.options = options;
  s.unknown.Configure(s.backend ? options.unknown_limit : 0, options.recheck);
  s.first_reads.Configure(options.first_reads_per_second);
  if (s.backend && options.sweep_interval > 0ms) s.sweeper = std::jthread(SweepLoop);
}

std::uint64_t SweepExpiredSessions() {
  auto& s = store();
  if (!s.backend) return 0;
  const auto before = Now() - kLifetime;
  std::uint64_t deleted = 0;
  for (std::size_t i = 0; i < s.options.sweep_batches; ++i) {
    auto batch = s.backend->DeleteExpired(before, s.options.sweep_batch);
    if (!batch.ok()) {
      LogFailure(batch.error());
      break;
    }
    deleted += batch.value();
    if (batch.value() < s.options.sweep_batch) break;
  }
  // Sessions cached here that have expired would be read again from their (now deleted)
  // rows anyway; dropping them keeps the map from growing with every session ever seen.
  std::unique_lock lock(s.sessionMutex);
  const auto now = Now();
  std::erase_if(s.sessions, [&](const auto& entry) { return now - entry.second->session->Time > kLifetime; });
  return deleted;
}

void StoreSessionForTest(std::shared_ptr<Session> session) {
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  auto id = session->ID;
  s.sessions[id] = std::make_shared<Cached>(std::move(session));
}

void SetClockForTest(std::function<Clock::time_point()> now) { store().clock = std::move(now); }

void ClearSessionsForTest() {
  auto& s = store();
  std::unique_lock lock(s.sessionMutex);
  s.sessions.clear();
}

}  // namespace router::auth
