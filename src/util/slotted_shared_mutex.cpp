#include "util/slotted_shared_mutex.hpp"

#include <thread>

namespace util {

std::size_t SlottedSharedMutex::NextSlot() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kSlots;
}

void SlottedSharedMutex::lock() {
  exclusive_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    // Readers hold the lock for a short lookup; spin briefly, then give the CPU away so
    // that a reader preempted inside can finish.
    for (int spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
}

void SlottedSharedMutex::unlock() {
  writer_.store(false, std::memory_order_seq_cst);
  exclusive_.unlock();
}

}  // namespace util
