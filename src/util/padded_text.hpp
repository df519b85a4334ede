#pragma once
// An immutable text whose storage holds at least kBlock bytes, whatever its length. Code
// that tests or copies short texts may then read a whole 16-byte word from the text's
// start without reading past storage it owns (a std::string promises no byte past its
// size). A text of up to kBlock bytes is held in the object itself, followed by zeros;
// a longer one on the heap, in storage of its size. The template engine holds its own
// texts, the data's texts and the data's field names this way.
#include <compare>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace util {

class PaddedText {
 public:
  static constexpr std::size_t kBlock = 16;

  PaddedText() = default;
  PaddedText(std::string_view text) : size_(text.size()) {  // NOLINT: implicit, as a std::string is
    char* to = inline_;
    if (size_ > kBlock) {
      heap_ = std::make_unique_for_overwrite<char[]>(size_);
      to = heap_.get();
    }
    if (size_ > 0) std::memcpy(to, text.data(), size_);
    data_ = to;
  }
  PaddedText(const char* text) : PaddedText(std::string_view(text)) {}  // NOLINT
  PaddedText(const std::string& text) : PaddedText(std::string_view(text)) {}  // NOLINT
  PaddedText(const PaddedText& other) : PaddedText(other.view()) {}
  PaddedText(PaddedText&& other) noexcept { Take(other); }
  PaddedText& operator=(const PaddedText& other) {
    if (this != &other) *this = PaddedText(other);
    return *this;
  }
  PaddedText& operator=(PaddedText&& other) noexcept {
    if (this != &other) Take(other);
    return *this;
  }

  // The text's bytes; at least kBlock bytes can be read from here.
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT

  friend bool operator==(const PaddedText& a, const PaddedText& b) { return a.view() == b.view(); }
  friend bool operator==(const PaddedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const PaddedText& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const PaddedText& a, const PaddedText& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const PaddedText& a, std::string_view b) { return a.view() <=> b; }

 private:
  // Takes the other's text and leaves it empty.
  void Take(PaddedText& other) noexcept {
    size_ = other.size_;
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      data_ = heap_.get();
    } else {
      heap_.reset();
      std::memcpy(inline_, other.inline_, sizeof inline_);
      data_ = inline_;
    }
    other.size_ = 0;
    other.data_ = other.inline_;
  }

  const char* data_ = inline_;
  std::size_t size_ = 0;
  std::unique_ptr<char[]> heap_;
  char inline_[kBlock] = {};
};

}  // namespace util
