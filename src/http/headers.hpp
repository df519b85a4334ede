#pragma once
// An ordered, multi-valued header map with case-insensitive names.
//
// Removed and cleared entries keep their strings' memory for the next ones, so a map
// that is cleared and filled again (one per response, reused by the server) allocates
// only for values longer than any before.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.hpp"

namespace http {

// The ASCII helpers that header handling uses everywhere in this layer.
using util::ascii::EqualsIgnoreCase;
using util::ascii::TrimOWS;

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  // A copy holds the fields only, not the spare entries.
  Headers(const Headers& other)
      : entries_(other.begin(), other.end()), size_(other.size_), names_(other.names_) {}
  Headers& operator=(const Headers& other) {
    if (this != &other) *this = Headers(other);
    return *this;
  }
  // A map moved from is empty.
  Headers(Headers&& other) noexcept
      : entries_(std::move(other.entries_)),
        size_(std::exchange(other.size_, 0)),
        names_(std::exchange(other.names_, 0)) {
    other.entries_.clear();
  }
  Headers& operator=(Headers&& other) noexcept {
    if (this == &other) return *this;
    entries_ = std::move(other.entries_);
    size_ = std::exchange(other.size_, 0);
    names_ = std::exchange(other.names_, 0);
    other.entries_.clear();
    return *this;
  }

  // Replaces every earlier value of the name. Values and names lose any CR, LF and NUL,
  // so that nothing a request carried can split a response header.
  void Set(std::string_view name, std::string_view value);
  using FieldView = std::pair<std::string_view, std::string_view>;
  // The same as Set of each field in turn.
  void Set(std::initializer_list<FieldView> fields);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() {
    size_ = 0;
    names_ = 0;
  }
  // The bytes the strings of all entries, spare ones included, keep allocated.
  std::size_t held_bytes() const;

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  // One of 64 bits for a name, the same for every spelling of it.
  static std::uint64_t NameBit(std::string_view name) {
    if (name.empty()) return 1;
    // Setting 0x20 lower-cases a letter, and maps both cases of one to the same byte.
    const auto folded = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) | 0x20); };
    const unsigned mix = static_cast<unsigned>(name.size()) * 7 + folded(name.front()) * 3 + folded(name.back());
    return std::uint64_t{1} << (mix & 63);
  }
  bool MayHave(std::string_view name) const { return (names_ & NameBit(name)) != 0; }
  // When the map ends with one field of each name of `fields`, in their order, and holds
  // no other field of those names, Set of each in turn would leave every field where it
  // stands: assigns them there and returns true. Otherwise changes nothing.
  bool AssignTail(std::span<const FieldView> fields);

  // The first size_ entries are the map; the rest are spare.
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  // The NameBit of every field in the map: most look-ups and removals are of a name
  // the map does not hold, and a clear bit says so without a comparison.
  std::uint64_t names_ = 0;
};

// Moves `from`, cleared, into `spare`, to be filled again by the next message on this
// thread; unless it holds more fields, or longer strings, than a usual message has (a
// page that sets many cookies, a long address), so that one such message does not keep
// memory on the thread for good.
void KeepSpare(Headers& from, Headers& spare);

// Removes CR, LF and NUL.
std::string SanitizeHeaderText(std::string_view text);

// True for a non-empty HTTP token (header names, cookie names): visible ASCII other
// than the separators ()<>@,;:\"/[]?={}.
bool IsToken(std::string_view text);

// True when the Accept-Encoding fields of `header` accept the content coding `coding`
// ("gzip", "br"): named with a weight above 0, or covered by "*" with a weight above 0
// and not named with weight 0. No Accept-Encoding field accepts no coding.
bool AcceptsEncoding(const Headers& header, std::string_view coding);

}  // namespace http
