#pragma once
// A reader/writer lock for data that is read far more often than it is written, where
// readers on many threads must not slow one another down.
//
// std::shared_mutex counts its readers in one word, so every lock_shared and unlock_shared
// of every thread writes the same cache line, and readers on different cores queue up for
// it. Here each reader counts itself in one of kSlots counters, each on a cache line of its
// own, picked once per thread; readers of different threads therefore write different
// lines. A writer takes an ordinary mutex (which also keeps writers apart), raises a flag
// and waits until every slot reads zero. A reader increments its slot and then reads the
// flag; if a writer is there, it takes its increment back and waits for the writer on that
// same mutex before trying again.
//
// Why a reader and a writer never both get in: the reader writes its slot and then reads
// the flag, the writer writes the flag and then reads every slot. All four accesses are
// sequentially consistent, so they fall into one total order, and whichever write comes
// first in it is seen by the other side's read: either the writer finds the slot non-zero
// and waits, or the reader finds the flag raised and backs out. What a writer wrote under
// the lock is visible to a reader that then gets in, because the reader's load of the flag
// reads the writer's release (lowering the flag); what a reader read happens before a
// writer's entry, because the writer's load of the slot reads the reader's decrement.
//
// Readers come in without a wait while no writer is there; a waiting writer holds new
// readers back, so a stream of readers cannot starve it. Like std::shared_mutex: not
// recursive, and a lock is released on the thread that took it (the slot is the thread's).
// Usable with std::unique_lock and std::shared_lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace util {

class SlottedSharedMutex {
 public:
  static constexpr std::size_t kSlots = 64;

  SlottedSharedMutex() = default;
  SlottedSharedMutex(const SlottedSharedMutex&) = delete;
  SlottedSharedMutex& operator=(const SlottedSharedMutex&) = delete;

  void lock_shared() {
    std::atomic<std::uint32_t>& readers = slots_[ThreadSlot()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_seq_cst);
      // The writer holds the mutex until it has lowered the flag.
      std::lock_guard wait(exclusive_);
    }
  }

  void unlock_shared() { slots_[ThreadSlot()].readers.fetch_sub(1, std::memory_order_seq_cst); }

  void lock();
  void unlock();

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };

  // This thread's slot: threads take slots in turn, so up to kSlots threads each have one
  // of their own, and more share them evenly.
  static std::size_t ThreadSlot() {
    thread_local std::size_t slot_plus_one = 0;  // constant-initialised: no guard on use
    if (slot_plus_one == 0) slot_plus_one = NextSlot() + 1;
    return slot_plus_one - 1;
  }
  static std::size_t NextSlot();

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex exclusive_;
};

}  // namespace util
