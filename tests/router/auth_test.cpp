/*
 * Tests how a full ID such as "wiki:alice" leads to a user, and how a session ID leads to that
 * full ID. Registered authenticators do the user lookup, an optional cache sits in front of them,
 * and opening or closing a session clears the user's cached entry. The registry, session store and
 * clock are shared by the process, so the tests hold guards for them. The fake authenticator logs
 * the names it is asked for, which shows whether an answer came from the cache.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "router/auth/user.hpp"
#include "support/fake_authenticator.hpp"
#include "support/status_matchers.hpp"
#include "support/auth_guards.hpp"

using testsupport::IsOk;

namespace {

using router::auth::Authenticator;
using router::auth::User;
using router::auth::UserData;

using testsupport::FakeAuthenticator;

// The guard matters for tests that need a known registry: EmptyRegistryFindsNoAuthenticator passes
// only if no "wiki" is left from another test.
class RegistryTest : public ::testing::Test {
 protected:
  testsupport::AuthRegistryGuard registry_;
};

TEST_F(RegistryTest, FindUserAsksTheAuthenticatorNamedBeforeTheFirstColon) {
  auto wiki = std::make_shared<FakeAuthenticator>("wiki", std::map<std::string, UserData>{{"alice", {}}, {"a:b", {}}});
  router::auth::Register(wiki);

  struct Case {
    std::string fullid;
    bool found;
    std::string asked;  // empty text when the authenticator must not be asked
    bool error;
  };
  // Only the first colon splits, so "wiki:a:b" asks wiki for "a:b". An unknown user is a
  // successful result holding null, while an unknown authenticator, a wrong-case one or a missing
  // colon is an error.
  const std::vector<Case> cases = {
      {"wiki:alice", true, "alice", false},
      {"wiki:", false, "", false},  // asks for the empty ID
      {"wiki:a:b", true, "a:b", false},
      {"wiki:bob", false, "bob", false},
      {"Wiki:alice", false, "", true},
      {"other:alice", false, "", true},
      {":alice", false, "", true},
      {"alice", false, "", true},
      {"", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullid);
    // The log grows across cases, so it is cleared to let the size check below count this lookup
    // alone.
    wiki->asked.clear();
    auto result = router::auth::FindUser(c.fullid);
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "auth: auther not found");
      EXPECT_TRUE(wiki->asked.empty());
      continue;
    }
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result.value() != nullptr, c.found);
    ASSERT_EQ(wiki->asked.size(), 1u);
    // "wiki:" is 5 characters long, so the rest is the name the authenticator should have
    // received.
    EXPECT_EQ(wiki->asked[0], c.fullid.substr(5));
  }
}

TEST_F(RegistryTest, FirstRegisteredOfTwoWithTheSameIDWins) {
  auto first = std::make_shared<FakeAuthenticator>("x");
  auto second = std::make_shared<FakeAuthenticator>("x");
  router::auth::Register(first);
  router::auth::Register(second);
  EXPECT_EQ(router::auth::FindAuthenticator("x"), first.get());
  EXPECT_EQ(router::auth::FindAuthenticator("X"), nullptr);
  // An empty authenticator ID is legal: ":alice" fails in the table above only because nothing is
  // registered under the empty name.
  auto empty_id = std::make_shared<FakeAuthenticator>("", std::map<std::string, UserData>{{"alice", {}}});
  router::auth::Register(empty_id);
  auto found = router::auth::FindUser(":alice");
  ASSERT_THAT(found, IsOk());
  ASSERT_NE(found.value(), nullptr);
  EXPECT_EQ(&found.value()->Method(), empty_id.get());
}

TEST_F(RegistryTest, EmptyRegistryFindsNoAuthenticator) {
  auto result = router::auth::FindUser("wiki:alice");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "auth: auther not found");
}

class UserCacheTest : public RegistryTest {
 protected:
  testsupport::SessionStoreGuard sessions_;
};

// The running size of wiki->asked is the measure here: it grows when a lookup reaches the
// authenticator and stays put when the cache answers.
TEST_F(UserCacheTest, KeepsWhatFindFoundUntilSignInSignOutOrTheTimeRunsOut) {
  auto wiki = std::make_shared<FakeAuthenticator>(
      "wiki", std::map<std::string, UserData>{{"alice", {{"role", "admin"}}}});
  router::auth::Register(wiki);
  router::auth::SetUserCacheTime(std::chrono::milliseconds(300));

  auto first = router::auth::FindUser("wiki:alice").value();
  // Logging out this copy must not leak into the cache, or the next caller would get a user
  // already signed out.
  first->Logout();
  auto second = router::auth::FindUser("wiki:alice").value();
  ASSERT_TRUE(second);
  // A user of its own for each caller, equal to what the authenticator made.
  EXPECT_NE(first.get(), second.get());
  EXPECT_FALSE(second->LoggedOut());
  EXPECT_EQ(second->FullID(), "wiki:alice");
  EXPECT_EQ(second->Level, "member");
  EXPECT_EQ(second->DataValue("role"), "admin");
  EXPECT_EQ(&second->Method(), wiki.get());
  // A user given for reuse takes the cached one's every field, and is signed in again.
  auto reused_from = router::auth::NewUser(*wiki, "bob", "admin", {{"stale", "1"}});
  reused_from->Logout();
  const auto* reused_at = reused_from.get();
  auto reused = router::auth::FindUser("wiki:alice", std::move(reused_from)).value();
  // The same address shows that the passed object was filled in rather than replaced.
  ASSERT_EQ(reused.get(), reused_at);
  EXPECT_EQ(reused->FullID(), "wiki:alice");
  EXPECT_EQ(reused->Level, "member");
  EXPECT_EQ(reused->Data, (UserData{{"role", "admin"}}));
  EXPECT_FALSE(reused->LoggedOut());
  // "Not found" is kept as well; an unknown authenticator is no lookup at all.
  EXPECT_FALSE(router::auth::FindUser("wiki:nobody").value());
  EXPECT_FALSE(router::auth::FindUser("wiki:nobody").value());
  EXPECT_FALSE(router::auth::FindUser("other:alice").ok());
  // Two entries for all the lookups so far: alice was asked once, and nobody once although looked
  // up twice. The unknown authenticator added none.
  EXPECT_EQ(wiki->asked, (std::vector<std::string>{"alice", "nobody"}));

  // Signing in and out in this process drops the user's entry at once.
  auto session = router::auth::OpenSession("wiki:alice");
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").value());
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").value());
  // Opening the session dropped alice, so the first of the two lookups asked again (the third
  // entry) and the second was answered from the cache.
  EXPECT_EQ(wiki->asked.size(), 3u);
  router::auth::CloseSession(session->ID);
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").value());
  EXPECT_EQ(wiki->asked.size(), 4u);

  // 350 ms outlasts the 300 ms cache time, so both the found user and the "not found" answer
  // expire, taking the count from 4 to 6.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").value());
  EXPECT_FALSE(router::auth::FindUser("wiki:nobody").value());
  EXPECT_EQ(wiki->asked.size(), 6u);

  // Off (the default): every call asks.
  router::auth::SetUserCacheTime(std::chrono::milliseconds(0));
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").ok());
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").ok());
  EXPECT_EQ(wiki->asked.size(), 8u);
}

TEST_F(UserCacheTest, ALookupOverlappingASignInIsNotKept) {
  // The user signs in (in another request) while this lookup reads the old row.
  struct Overlapped : FakeAuthenticator {
    using FakeAuthenticator::FakeAuthenticator;
    // Forgetting the user inside Find places the sign-in between the start of the lookup and the
    // moment its result could be cached.
    std::unique_ptr<User> Find(std::string_view username) override {
      router::auth::ForgetUser("wiki:alice");
      return FakeAuthenticator::Find(username);
    }
  };
  auto wiki = std::make_shared<Overlapped>("wiki", std::map<std::string, UserData>{{"alice", {}}});
  router::auth::Register(wiki);
  router::auth::SetUserCacheTime(std::chrono::seconds(60));
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").ok());
  ASSERT_TRUE(router::auth::FindUser("wiki:alice").ok());
  // The second call had to ask again, so the first result was not stored. A cache time of 60
  // seconds rules out expiry as the reason.
  EXPECT_EQ(wiki->asked.size(), 2u);
}

TEST(UserTest, FullIDRoundTripsAndLogoutSticks) {
  testsupport::AuthRegistryGuard registry;
  auto wiki = std::make_shared<FakeAuthenticator>("wiki", std::map<std::string, UserData>{{"alice", {}}});
  router::auth::Register(wiki);
  auto user = router::auth::NewUser(*wiki, "alice", "member", {{"role", "admin"}});
  EXPECT_EQ(user->FullID(), "wiki:alice");
  EXPECT_EQ(user->DataValue("role"), "admin");
  EXPECT_EQ(user->DataValue("missing"), "");
  auto again = router::auth::FindUser(user->FullID());
  ASSERT_TRUE(again.ok() && again.value());
  // The user found again belongs to the very authenticator object that was registered, not merely
  // to one with an equal ID.
  EXPECT_EQ(&again.value()->Method(), wiki.get());
  EXPECT_FALSE(user->LoggedOut());
  user->Logout();
  // A second Logout leaves the user signed out; it does not toggle the state.
  user->Logout();
  EXPECT_TRUE(user->LoggedOut());
}

// Sessions stored with chosen times, looked up through a clock the test holds still.
class SessionTest : public ::testing::Test {
 protected:
  using Clock = router::auth::Clock;
  // A fixed instant, 438,000 hours after the clock's epoch, so subtracting the ages used below
  // never reaches the epoch.
  Clock::time_point now_{std::chrono::hours(24 * 365 * 50)};
  testsupport::SessionStoreGuard sessions_;
  // The lambda captures this and reads now_ on each call, so the clock moves only if a test
  // assigns now_.
  testsupport::SessionClockGuard clock_{[this] { return now_; }};

  // A negative age puts the session's time in the future. The returned pointer shares the stored
  // session, so a test can see or change its time afterwards.
  std::shared_ptr<router::auth::Session> StoreAged(std::string id, Clock::duration age) {
    auto s = std::make_shared<router::auth::Session>();
    s->ID = std::move(id);
    s->UserID = "wiki:alice";
    s->Time = now_ - age;
    router::auth::StoreSessionForTest(s);
    return s;
  }
};

TEST_F(SessionTest, ExpiryAndRefreshAtTheirBoundaries) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    Clock::duration age;
    bool valid;
    bool refreshed;
  };
  // Both limits belong to the younger side: exactly 1 hour is not yet refreshed and exactly 72
  // hours is still valid, while one nanosecond more changes each outcome. A session from the
  // future is valid and keeps its time.
  const std::vector<Case> cases = {
      {"fresh", seconds(0), true, false},
      {"30 minutes", minutes(30), true, false},
      {"exactly 1 hour", hours(1), true, false},
      {"1 hour and 1 ns", hours(1) + nanoseconds(1), true, true},
      {"2 hours", hours(2), true, true},
      {"exactly 72 hours", hours(72), true, true},
      {"72 hours and 1 ns", hours(72) + nanoseconds(1), false, false},
      {"72 hours and 1 s", hours(72) + seconds(1), false, false},
      {"in the future", -hours(5), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = StoreAged(c.name, c.age);
    // Copied before the lookup, which may overwrite the time in this same object.
    const auto before = stored->Time;
    auto found = router::auth::FindSession(c.name);
    EXPECT_EQ(found != nullptr, c.valid);
    if (found) {
      EXPECT_EQ(found.get(), stored.get()) << "the stored session itself is handed out";
    }
    // An expired session must keep its old time: refreshing it would make the next lookup accept
    // it.
    EXPECT_EQ(router::auth::SessionTime(*stored), c.refreshed ? now_ : before);

    // The router's lookup of the user alone follows the same rules.
    stored = StoreAged(c.name, c.age);
    // The session was stored anew just above because FindSession may have refreshed it; a
    // 2-hour-old one would now have age 0 and show no refresh.
    const auto user = router::auth::FindSessionUser(c.name);
    EXPECT_EQ(user.has_value(), c.valid);
    if (user) {
      EXPECT_EQ(*user, "wiki:alice");
    }
    EXPECT_EQ(router::auth::SessionTime(*stored), c.refreshed ? now_ : before);
  }
  EXPECT_EQ(router::auth::FindSessionUser("unknown"), std::nullopt);
}

TEST_F(SessionTest, ExpiredSessionStaysStoredUntilClosed) {
  auto stored = StoreAged("old", std::chrono::hours(73));
  EXPECT_EQ(router::auth::FindSession("old"), nullptr);
  // The change is made through the shared pointer, so the next lookup succeeds only if the expired
  // session was left in the store.
  stored->Time = now_;  // only the lookup's verdict changed, not the store
  EXPECT_NE(router::auth::FindSession("old"), nullptr);
  router::auth::CloseSession("old");
  EXPECT_EQ(router::auth::FindSession("old"), nullptr);
  EXPECT_EQ(stored->UserID, "wiki:alice") << "a held session stays usable after removal";
}

TEST_F(SessionTest, UnknownAndEmptyIDsGiveNoneAndClosingThemIsNoFault) {
  StoreAged("known", std::chrono::minutes(1));
  EXPECT_EQ(router::auth::FindSession("unknown"), nullptr);
  EXPECT_EQ(router::auth::FindSession(""), nullptr);
  router::auth::CloseSession("unknown");
  // Closing an unknown ID must leave the other sessions in place.
  EXPECT_NE(router::auth::FindSession("known"), nullptr);
}

TEST_F(SessionTest, OpenSessionStoresARandomHexIDWithTheCurrentTime) {
  auto a = router::auth::OpenSession("wiki:alice");
  auto b = router::auth::OpenSession("wiki:alice");
  EXPECT_EQ(a->ID.size(), 32u);
  EXPECT_EQ(a->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each sign-in gets its own session, even for the same user.
  EXPECT_NE(a->ID, b->ID);
  // Exact equality works because the clock stands still.
  EXPECT_EQ(a->Time, now_);
  EXPECT_EQ(router::auth::FindSession(a->ID), a);
  EXPECT_EQ(router::auth::SessionCookieName, "sessid");
}

}  // namespace
