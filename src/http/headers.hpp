#pragma once
// An ordered, multi-valued header map with case-insensitive names.
//
// Removed and cleared entries keep their strings' memory for the next ones, so a map
// that is cleared and filled again (one per response, reused by the server) allocates
// only for values longer than any before.
#include <cstddef>
#include <optional>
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
  Headers(const Headers& other) : entries_(other.begin(), other.end()), size_(other.size_) {}
  Headers& operator=(const Headers& other) {
    if (this != &other) *this = Headers(other);
    return *this;
  }
  // A map moved from is empty.
  Headers(Headers&& other) noexcept : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {
    other.entries_.clear();
  }
  Headers& operator=(Headers&& other) noexcept {
    if (this == &other) return *this;
    entries_ = std::move(other.entries_);
    size_ = std::exchange(other.size_, 0);
    other.entries_.clear();
    return *this;
  }

  // Replaces every earlier value of the name. Values and names lose any CR, LF and NUL,
  // so that nothing a request carried can split a response header.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // The bytes the strings of all entries, spare ones included, keep allocated.
  std::size_t held_bytes() const;

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.begin() + static_cast<std::ptrdiff_t>(size_); }

 private:
  // The first size_ entries are the map; the rest are spare.
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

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
