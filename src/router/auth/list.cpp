#include "router/auth/list.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/slotted_shared_mutex.hpp"
#include "util/string_hash.hpp"

namespace router::auth {

namespace {
// Set by FindFailed during an authenticator's Find on this thread.
thread_local std::optional<util::Error> find_failure;
}  // namespace
namespace {

using Steady = std::chrono::steady_clock;

// Written only during start-up, before the server accepts requests; read without a
// lock afterwards.
std::vector<std::shared_ptr<Authenticator>>& methods() {
  static std::vector<std::shared_ptr<Authenticator>> registry;
  return registry;
}

// What one lookup found, kept until `until`.
struct Found {
  Steady::time_point until;
  Authenticator* method = nullptr;
  std::optional<User> user;  // none: the authenticator knows no such user
};

class UserCache {
 public:
  static constexpr std::size_t kLimit = 65536;

  // Start-up only; empties the cache.
  void SetKeep(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    keep = time;
    entries_.clear();
  }
  std::chrono::milliseconds keep{0};

  // A copy of what is cached for `fullid` (made in `reuse` when given), or nullopt on a
  // miss.
  std::optional<std::unique_ptr<User>> Get(std::string_view fullid, std::unique_ptr<User>& reuse) {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(fullid);
    if (it == entries_.end() || Steady::now() >= it->second.until) return std::nullopt;
    if (!it->second.user) return std::unique_ptr<User>();
    return CopyUser(*it->second.method, *it->second.user, std::move(reuse));
  }

  // The generation to pass to Put: a Forget in between makes that Put do nothing, so a
  // lookup that began before a sign-in cannot store what it read before it.
  std::uint64_t Generation() const { return generation_.load(); }

  void Put(std::string_view fullid, std::uint64_t generation, Authenticator& method, const User* user) {
    std::unique_lock lock(mutex_);
    if (generation != generation_.load()) return;
    const auto now = Steady::now();
    if (entries_.size() >= kLimit) {
      std::erase_if(entries_, [&](const auto& entry) { return now >= entry.second.until; });
      if (entries_.size() >= kLimit) entries_.clear();
    }
    Found found{now + keep, &method, std::nullopt};
    if (user) found.user.emplace(*user);
    entries_.insert_or_assign(std::string(fullid), std::move(found));
  }

  void Forget(std::string_view fullid) {
    std::unique_lock lock(mutex_);
    generation_.fetch_add(1);
    if (auto it = entries_.find(fullid); it != entries_.end()) entries_.erase(it);
  }

 private:
  util::SlottedSharedMutex mutex_;
  std::unordered_map<std::string, Found, util::StringHash, std::equal_to<>> entries_;
  std::atomic<std::uint64_t> generation_{0};
};

UserCache& SharedUserCache() {
  static UserCache cache;
  return cache;
}

}  // namespace

void Register(std::shared_ptr<Authenticator> method) { methods().push_back(std::move(method)); }

Authenticator* FindAuthenticator(std::string_view id) {
  for (const auto& method : methods()) {
    if (method->ID() == id) return method.get();
  }
  return nullptr;
}

util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid) { return FindUser(fullid, nullptr); }

util::Result<std::unique_ptr<User>> FindUser(std::string_view fullid, std::unique_ptr<User> reuse) {
  auto& cache = SharedUserCache();
  // A cached entry was made by a registered authenticator (ClearRegistry empties the
  // cache), so a hit needs no search for it.
  if (cache.keep.count() != 0) {
    if (auto cached = cache.Get(fullid, reuse)) return std::move(*cached);
  }
  auto colon = fullid.find(':');
  Authenticator* method =
      colon == std::string_view::npos ? nullptr : FindAuthenticator(fullid.substr(0, colon));
  if (method == nullptr) return util::MakeError("auth: auther not found");
  const bool cached = cache.keep.count() != 0;
  const auto generation = cached ? cache.Generation() : 0;
  find_failure.reset();
  auto user = method->Find(fullid.substr(colon + 1));
  // A failed lookup says nothing about the user: it is neither given as none nor kept.
  if (find_failure) return *std::exchange(find_failure, std::nullopt);
  if (cached) cache.Put(fullid, generation, *method, user.get());
  return user;
}

void FindFailed(util::Error error) { find_failure = std::move(error); }

void ClearRegistry() {
  methods().clear();
  // Cached users point at the authenticators that made them.
  SharedUserCache().SetKeep(SharedUserCache().keep);
}

void SetUserCacheTime(std::chrono::milliseconds keep) { SharedUserCache().SetKeep(keep); }

void ForgetUser(std::string_view fullid) {
  auto& cache = SharedUserCache();
  if (cache.keep.count() != 0) cache.Forget(fullid);
}

}  // namespace router::auth
