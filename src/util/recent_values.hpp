#pragma once
// A few values by key, for one thread's own use (a thread_local): when all places are
// taken, the value used longest ago makes room.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace util {

template <class Key, class Value, std::size_t N>
class RecentValues {
 public:
  // The value kept under `key`, or null.
  Value* Find(const Key& key) {
    for (Slot& slot : slots_) {
      if (slot.key && *slot.key == key) {
        slot.last_use = ++uses_;
        return &slot.value;
      }
    }
    return nullptr;
  }

  // Keeps `value` under `key`, in place of the value kept under it before, or else of the
  // value used longest ago.
  Value& Keep(Key key, Value value) {
    Slot* place = &slots_[0];
    for (Slot& slot : slots_) {
      if (slot.key && *slot.key == key) {
        place = &slot;
        break;
      }
      if (slot.last_use < place->last_use) place = &slot;
    }
    *place = Slot{std::move(key), std::move(value), ++uses_};
    return place->value;
  }

 private:
  struct Slot {
    std::optional<Key> key;
    Value value{};
    std::uint64_t last_use = 0;
  };
  std::array<Slot, N> slots_{};
  std::uint64_t uses_ = 0;
};

}  // namespace util
