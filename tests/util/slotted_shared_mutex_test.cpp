// The slotted reader/writer lock. Run under ThreadSanitizer (QUILLNEST_SANITIZE=thread)
// these also show that what one side writes under the lock is ordered before what the
// other side reads; in any build they check exclusion itself. Bounded in count.
#include "util/slotted_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using util::SlottedSharedMutex;

// Waits (boundedly) until `condition` holds; false if it never did.
template <class Condition>
bool WaitFor(Condition condition) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SlottedSharedMutexTest, ReadersHoldItTogether) {
  SlottedSharedMutex mutex;
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<bool> all_met{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock lock(mutex);
      ++inside;
      // Every reader stays until all are in at once; a lock that let one reader at a
      // time in would never get there.
      if (!WaitFor([&] { return inside.load() == kReaders; })) all_met = false;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_TRUE(all_met);
}

TEST(SlottedSharedMutexTest, WriterWaitsForReadersInsideAndHoldsNewOnesBack) {
  SlottedSharedMutex mutex;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> writer_started{false}, writer_inside{false}, writer_done{false};
  std::atomic<bool> overlap{false};

  std::shared_lock first(mutex);
  ++readers_inside;
  std::thread writer([&] {
    writer_started = true;
    std::unique_lock lock(mutex);
    writer_inside = true;
    if (readers_inside.load() != 0) overlap = true;
    std::this_thread::sleep_for(20ms);  // room for late readers to try to come in
    if (readers_inside.load() != 0) overlap = true;
    writer_inside = false;
    writer_done = true;
  });
  // The writer is kept out while the first reader stays; give it time to raise its flag.
  ASSERT_TRUE(WaitFor([&] { return writer_started.load(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(writer_inside);
  // A reader arriving now, on another thread (another slot), waits for the writer, which
  // came first: it gets in only once the writer is done.
  std::thread late_reader([&] {
    std::shared_lock lock(mutex);
    ++readers_inside;
    if (writer_inside.load() || !writer_done.load()) overlap = true;
    --readers_inside;
  });
  std::this_thread::sleep_for(20ms);
  --readers_inside;
  first.unlock();
  writer.join();
  late_reader.join();
  EXPECT_FALSE(overlap) << "a reader and the writer were inside together";
}

// More threads than slots, so that threads share slots, readers and writers mixed. A
// writer changes two plain counters together; a reader must always see them equal, and
// no writer's change may be lost.
TEST(SlottedSharedMutexTest, ManyThreadsSharingSlotsKeepWritesWholeAndOrdered) {
  SlottedSharedMutex mutex;
  constexpr int kThreads = SlottedSharedMutex::kSlots + 8;
  constexpr int kRounds = 400;
  constexpr int kWriteEvery = 16;
  long first = 0, second = 0;  // guarded by `mutex`
  std::atomic<int> torn{0}, writes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % kWriteEvery == 0) {
          std::unique_lock lock(mutex);
          ++first;
          std::this_thread::yield();  // widen the window between the two writes
          ++second;
          ++writes;
        } else {
          std::shared_lock lock(mutex);
          if (first != second) ++torn;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
}

}  // namespace
