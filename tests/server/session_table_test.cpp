// The session store with the `session` table behind it, against a real MariaDB. Clearing
// the in-memory map stands for another process on the same database, which has cached
// nothing yet; the whole program in two processes is tested in tests/app.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "router/auth/session.hpp"
#include "server/session_table.hpp"
#include "support/mariadb_server.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "support/status_matchers.hpp"
#include "support/auth_guards.hpp"

using testsupport::IsOk;

namespace {

using namespace std::chrono_literals;
using router::auth::Clock;
using router::auth::SessionBackend;

// The table, counting the lookups that reach it.
class CountingTable : public server::SessionTable {
 public:
  using SessionTable::SessionTable;
  util::Result<std::optional<Row>> Load(std::string_view id) override {
    ++loads;
    return SessionTable::Load(id);
  }
  std::atomic<int> loads{0};
};

std::int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class SessionTableTest : public ::testing::Test {
 protected:
  testsupport::SessionStoreGuard sessions_;  // no backend left behind
  void SetUp() override {
    auto& mariadb = testsupport::MariaDBServer::Shared();
    ASSERT_THAT(mariadb.Truncate({"session"}), IsOk());
    db_ = db::Open(mariadb.ClientOptions()).value();
    Use(1h);
  }

  void Use(std::chrono::milliseconds recheck, std::shared_ptr<db::DB> handle = nullptr,
           std::size_t first_reads_per_second = 0) {
    table_ = std::make_shared<CountingTable>(handle ? handle : db_);
    router::auth::SessionBackendOptions options;
    options.recheck = recheck;
    options.first_reads_per_second = first_reads_per_second;
    options.sweep_interval = 0ms;
    options.sweep_batch = 2;
    options.sweep_batches = 2;
    router::auth::UseSessionBackend(table_, options);
  }

  // What the table holds, as (digest, user, time) rows.
  struct Stored {
    std::string digest, user;
    std::int64_t time = 0;
  };
  std::vector<Stored> Rows() {
    std::vector<Stored> out;
    auto rows = db_->Query("SELECT digest,`user`,`time` FROM `session` ORDER BY `time`");
    EXPECT_THAT(rows, IsOk());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      Stored s;
      EXPECT_THAT(rows->Scan(s.digest, s.user, s.time), IsOk());
      out.push_back(s);
    }
    return out;
  }

  void SetRowTime(const std::string& id, Clock::time_point time) {
    ASSERT_THAT(db_->Exec("UPDATE `session` SET `time`=? WHERE digest=SHA2(?,256)", {Micros(time), id}), IsOk());
  }

  // Another process's view: nothing cached yet.
  static void ForgetCached() { router::auth::ClearSessionsForTest(); }

  std::shared_ptr<db::DB> db_;
  std::shared_ptr<CountingTable> table_;
};

TEST_F(SessionTableTest, OpenedSessionIsStoredAsItsDigestAndFoundFromTheRow) {
  auto opened = router::auth::OpenSession("wiki:alice");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "wiki:alice");
  EXPECT_EQ(rows[0].digest, util::Sha256Hex(opened->ID));
  // The server's own SHA2 agrees, and the ID itself is nowhere in the table.
  auto same = db_->Query("SELECT COUNT(*) FROM `session` WHERE digest=SHA2(?,256)", {opened->ID});
  ASSERT_TRUE(same.ok() && same->Next());
  std::int64_t count = 0;
  ASSERT_THAT(same->Scan(count), IsOk());
  EXPECT_EQ(count, 1);
  same->Close();
  auto holding = db_->Query("SELECT COUNT(*) FROM `session` WHERE digest=? OR `user` LIKE ?",
                            {opened->ID, "%" + opened->ID + "%"});
  ASSERT_TRUE(holding.ok() && holding->Next());
  ASSERT_THAT(holding->Scan(count), IsOk());
  EXPECT_EQ(count, 0);
  holding->Close();
  EXPECT_LE(std::abs(rows[0].time - Micros(router::auth::SessionTime(*opened))), 1);

  ForgetCached();
  auto found = router::auth::FindSession(opened->ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserID, "wiki:alice");
  EXPECT_EQ(found->ID, opened->ID);
  EXPECT_EQ(table_->loads.load(), 1);
  // Cached now: further lookups within the re-check time read nothing.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(router::auth::FindSession(opened->ID), found);
  EXPECT_EQ(table_->loads.load(), 1);
}

TEST_F(SessionTableTest, CloseDeletesTheRowAndARemovedRowEndsTheCachedSessionAtTheRecheck) {
  auto closed = router::auth::OpenSession("wiki:alice");
  auto other = router::auth::OpenSession("wiki:bob");
  router::auth::CloseSession(closed->ID);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].user, "wiki:bob");
  EXPECT_FALSE(router::auth::FindSession(closed->ID));

  // Another process closes bob's session: within the re-check time the cache still
  // answers; once it has passed, the row's absence ends the session here too.
  Use(200ms);
  ForgetCached();
  ASSERT_TRUE(router::auth::FindSession(other->ID));
  ASSERT_THAT(db_->Exec("DELETE FROM `session`"), IsOk());
  EXPECT_TRUE(router::auth::FindSession(other->ID));
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(router::auth::FindSession(other->ID));
  EXPECT_FALSE(router::auth::FindSession(other->ID));
}

TEST_F(SessionTableTest, ExpiryAndRefreshFollowTheRow) {
  Use(0ms);  // every lookup reads the row
  const auto now = Clock::now();
  struct Case {
    const char* name;
    Clock::duration age;
    bool valid;
    bool refreshed;
  } cases[] = {
      {"30 minutes", 30min, true, false},
      {"2 hours", 2h, true, true},
      {"72 hours less a second", 72h - 1s, true, true},
      {"72 hours and a second", 72h + 1s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = router::auth::OpenSession("wiki:carol");
    SetRowTime(session->ID, now - c.age);
    ForgetCached();
    auto found = router::auth::FindSession(session->ID);
    EXPECT_EQ(static_cast<bool>(found), c.valid);
    auto rows = db_->Query("SELECT `time` FROM `session` WHERE digest=SHA2(?,256)", {session->ID});
    ASSERT_TRUE(rows.ok() && rows->Next());
    std::int64_t time = 0;
    ASSERT_THAT(rows->Scan(time), IsOk());
    rows->Close();
    if (c.refreshed) {
      EXPECT_GE(time, Micros(now));
    } else {
      EXPECT_EQ(time, Micros(now - c.age));
    }
  }

  // A refresh made by another process is taken over at the re-check, not repeated here.
  auto session = router::auth::OpenSession("wiki:dave");
  SetRowTime(session->ID, now - 2h);
  ForgetCached();
  ASSERT_TRUE(router::auth::FindSession(session->ID));
  const auto refreshed = router::auth::SessionTime(*router::auth::FindSession(session->ID));
  SetRowTime(session->ID, refreshed + 10min);
  auto found = router::auth::FindSession(session->ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(Micros(router::auth::SessionTime(*found)), Micros(refreshed + 10min));
}

TEST_F(SessionTableTest, CookiesThatNameNoSessionCostAtMostOneLookup) {
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  const std::string hostile[] = {
      std::string(100000, 'a'),
      std::string("0123456789abcdef\0" "123456789abcdef", 32),
      "0123456789abcdef\r\n23456789abcdef",
      "0123456789ABCDEF0123456789ABCDEF",
      unknown + "0",
      "",
      "' OR 1=1 --",
  };
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(router::auth::FindSession(unknown));
    for (const auto& cookie : hostile) EXPECT_FALSE(router::auth::FindSession(cookie));
  }
  EXPECT_EQ(table_->loads.load(), 1);

  // Many different unknown IDs: remembered up to the bound, one lookup each.
  for (int i = 0; i < 200; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    EXPECT_FALSE(router::auth::FindSession(id));
    EXPECT_FALSE(router::auth::FindSession(id));
  }
  EXPECT_EQ(table_->loads.load(), 201);

  // A closed session's cookie is not looked up again either.
  auto session = router::auth::OpenSession("wiki:erin");
  router::auth::CloseSession(session->ID);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(router::auth::FindSession(session->ID));
  EXPECT_EQ(table_->loads.load(), 201);

  // A client sending ever new IDs: reads beyond the rate get "no session" unread, and a
  // real session this process has not seen waits for the rate too, then is found.
  Use(1h, nullptr, 20);
  auto real = router::auth::OpenSession("wiki:zoe");
  ForgetCached();
  const int before = table_->loads.load();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 300; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 100000 + i);
    EXPECT_FALSE(router::auth::FindSession(id));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(table_->loads.load() - before, 20);
  EXPECT_LE(table_->loads.load() - before, 21 + 20 * seconds);
  std::this_thread::sleep_for(100ms);
  auto found = router::auth::FindSession(real->ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserID, "wiki:zoe");
  Use(1h);

}

TEST_F(SessionTableTest, DatabaseDownMeansNoSessionWithOneLogLinePerFailureUntilItReturns) {
  auto own = testsupport::MariaDBServer::Create();
  ASSERT_THAT(own, IsOk());
  auto& mariadb = *own.value();
  auto handle = db::Open(mariadb.ClientOptions()).value();
  Use(0ms, handle);
  auto cached = router::auth::OpenSession("wiki:frank");
  auto uncached = router::auth::OpenSession("wiki:grace");
  router::auth::ClearSessionsForTest();
  ASSERT_TRUE(router::auth::FindSession(cached->ID));

  ASSERT_THAT(mariadb.Stop(), IsOk());
  auto count_lines = [](const std::string& log) {
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find(" Session store: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'))) << log;
    return lines;
  };
  util::log::ResetLimitsForTest();
  ::testing::internal::CaptureStderr();
  const int loads = table_->loads.load();
  EXPECT_FALSE(router::auth::FindSession(cached->ID));
  // Right after a failure the database is not asked again: no session, no line.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(router::auth::FindSession(cached->ID));
    EXPECT_FALSE(router::auth::FindSession(uncached->ID));
  }
  EXPECT_EQ(table_->loads.load(), loads + 1);
  EXPECT_EQ(count_lines(::testing::internal::GetCapturedStderr()), 1u);
  std::this_thread::sleep_for(300ms);
  util::log::ResetLimitsForTest();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(router::auth::FindSession(uncached->ID));
  EXPECT_EQ(count_lines(::testing::internal::GetCapturedStderr()), 1u);

  ASSERT_THAT(mariadb.Start(), IsOk());
  std::this_thread::sleep_for(300ms);
  auto found = router::auth::FindSession(cached->ID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserID, "wiki:frank");
  ASSERT_TRUE(router::auth::FindSession(uncached->ID));
  // A failed lookup is not remembered as "no session".
  EXPECT_EQ(router::auth::FindSession(uncached->ID)->UserID, "wiki:grace");
}

TEST_F(SessionTableTest, ALookupRacingASignOutNeverBringsTheSessionBack) {
  struct Slot {
    std::string id, user;
    std::atomic<bool> closed{false};
  };
  std::vector<Slot> slots(30);
  std::atomic<int> current{-1};
  std::atomic<bool> done{false};
  std::atomic<int> after_close{0}, wrong_user{0}, found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int k = current.load();
        if (k < 0) continue;
        Slot& slot = slots[k];
        const bool closed_before = slot.closed.load();
        auto session = router::auth::FindSession(slot.id);
        if (!session) continue;
        ++found;
        if (closed_before) ++after_close;
        if (session->UserID != slot.user) ++wrong_user;
      }
    });
  }
  for (int k = 0; k < static_cast<int>(slots.size()); ++k) {
    slots[k].user = "wiki:user" + std::to_string(k);
    slots[k].id = router::auth::OpenSession(slots[k].user)->ID;
    current.store(k);
    std::this_thread::sleep_for(2ms);
    ForgetCached();  // the readers now read the row, as another process would
    std::this_thread::sleep_for(1ms);
    router::auth::CloseSession(slots[k].id);
    slots[k].closed.store(true);
    std::this_thread::sleep_for(3ms);
  }
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(after_close.load(), 0);
  EXPECT_EQ(wrong_user.load(), 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(SessionTableTest, SweepDeletesExpiredRowsInBoundedBatches) {
  const auto now = Clock::now();
  std::vector<std::string> expired;
  for (int i = 0; i < 5; ++i) {
    auto session = router::auth::OpenSession("wiki:old" + std::to_string(i));
    SetRowTime(session->ID, now - 73h - std::chrono::minutes(i));
    expired.push_back(session->ID);
  }
  auto fresh = router::auth::OpenSession("wiki:fresh");
  auto nearly = router::auth::OpenSession("wiki:nearly");
  SetRowTime(nearly->ID, now - 71h);
  // Two statements of two rows each: four of the five go, the oldest first is not promised.
  EXPECT_EQ(router::auth::SweepExpiredSessions(), 4u);
  EXPECT_EQ(Rows().size(), 3u);
  EXPECT_EQ(router::auth::SweepExpiredSessions(), 1u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].user, "wiki:nearly");
  EXPECT_EQ(rows[1].user, "wiki:fresh");
  EXPECT_TRUE(router::auth::FindSession(fresh->ID));
}

}  // namespace
