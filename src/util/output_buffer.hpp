#pragma once
// A byte buffer for output made of many short pieces: a template's page, a response body.
// It offers the few std::string members that such code uses (append, push_back), but its
// appends are inline: a template writes hundreds of short pieces per page, and
// std::string's append is an out-of-line call. Escaping routines reserve room and write
// through a pointer. A moved-from or swapped-out buffer is a valid one, so that a page
// can change hands without its bytes being copied.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/padded_text.hpp"

namespace util {

template <std::size_t N>
inline void MoveWord(char* to, const char* from) {
  char word[N];
  std::memcpy(word, from, N);
  std::memcpy(to, word, N);
}

// Copies n <= 16 bytes without a call: two overlapping moves of a word, since most
// pieces of a page are short.
inline void CopyShort(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    MoveWord<8>(to, from);
    MoveWord<8>(to + n - 8, from + n - 8);
  } else if (n >= 4) {
    MoveWord<4>(to, from);
    MoveWord<4>(to + n - 4, from + n - 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

class OutputBuffer {
 public:
  OutputBuffer() = default;  // allocates on the first append
  explicit OutputBuffer(std::size_t capacity) { Grow(capacity); }
  OutputBuffer(OutputBuffer&& other) noexcept { swap(other); }
  OutputBuffer& operator=(OutputBuffer&& other) noexcept {
    OutputBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  void swap(OutputBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  void append(const char* data, std::size_t n) {
    Put(Room(n), data, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // The same for a padded text (see PutWhole).
  void AppendWhole(const PaddedText& s) {
    PutWhole(Room(s.size() + PaddedText::kBlock), s);
    size_ += s.size();
  }

  // Copies n bytes to `to` and gives the end. Forced inline: GCC would keep it out of
  // line where it is used in loops, and the call costs more than most copies.
  [[gnu::always_inline]] static char* Put(char* to, const char* data, std::size_t n) {
    if (n <= 16) {
      CopyShort(to, data, n);
    } else if (n <= 32) {
      MoveWord<16>(to, data);
      MoveWord<16>(to + n - 16, data + n - 16);
    } else if (n <= 64) {
      MoveWord<32>(to, data);
      MoveWord<32>(to + n - 32, data + n - 32);
    } else {
      std::memcpy(to, data, n);
    }
    return to + n;
  }
  // The same for a padded text, with room for 16 bytes more at `to`: a text of up to 16
  // bytes is copied as one 16-byte move, whatever its length, from the storage that the
  // text owns. Forced inline as Put is.
  [[gnu::always_inline]] static char* PutWhole(char* to, const PaddedText& s) {
    static_assert(PaddedText::kBlock >= 16);
    const std::size_t n = s.size();
    if (n <= 16) {
      MoveWord<16>(to, s.data());
      return to + n;
    }
    return Put(to, s.data(), n);
  }
  void push_back(char c) {
    *Room(1) = c;
    ++size_;
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  std::string_view view() const { return {data_.get(), size_}; }
  // Makes room for `capacity` bytes in all.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) Grow(capacity - size_);
  }

  // For routines that write through a pointer: room for at least `n` bytes at the end,
  // then Commit with where the writing stopped.
  char* Reserve(std::size_t n) { return Room(n); }
  // The same without growing, for a routine whose fast path makes no call (Grow would
  // be one): whether `n` bytes fit, and where they go.
  bool HasRoom(std::size_t n) const { return capacity_ - size_ >= n; }
  char* End() { return data_.get() + size_; }
  void Commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

 private:
  char* Room(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    return data_.get() + size_;
  }
  // Makes room for `n` more bytes, at least doubling the capacity.
  [[gnu::noinline]] void Grow(std::size_t n) {
    std::size_t capacity = capacity_ * 2 > size_ + n ? capacity_ * 2 : size_ + n;
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace util
