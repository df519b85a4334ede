#include "http/headers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "util/ascii.hpp"

namespace http {

namespace {

constexpr bool IsLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }

bool HasLineBreakOrNul(std::string_view text) {
  // Eight bytes at a time: a word none of whose bytes is below 0x0E holds none of the
  // three (the test is exact: borrows only ever follow a byte that is below).
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  const auto suspect = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return ((word - kOnes * 0x0E) & ~word & kHighBits) != 0 &&
           std::any_of(text.begin() + at, text.begin() + at + 8, [](char c) { return IsLineBreakOrNul(c); });
  };
  if (text.size() < 8) return std::any_of(text.begin(), text.end(), [](char c) { return IsLineBreakOrNul(c); });
  for (std::size_t at = 0; at + 8 < text.size(); at += 8) {
    if (suspect(at)) return true;
  }
  // The last eight bytes, overlapping the words before them when the length is no
  // multiple of eight.
  return suspect(text.size() - 8);
}

// Copies `text` into `out` without CR, LF and NUL, reusing out's memory.
void AssignSanitized(std::string& out, std::string_view text) {
  // A reused entry often holds this very text already: the same field of the last
  // response. What it holds is clean, so it stands.
  if (out == text) return;
  out.assign(text);
  // Nearly every text is clean; only one that is not is rewritten.
  if (HasLineBreakOrNul(text)) std::erase_if(out, IsLineBreakOrNul);
}

// Visible ASCII other than the separators ()<>@,;:\"/[]?={}, by byte.
constexpr std::array<bool, 256> kTokenBytes = [] {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  std::array<bool, 256> table{};
  for (int byte = 0x21; byte < 0x7f; ++byte) {
    table[byte] = kSeparators.find(static_cast<char>(byte)) == std::string_view::npos;
  }
  return table;
}();

}  // namespace

std::string SanitizeHeaderText(std::string_view text) {
  std::string out;
  AssignSanitized(out, text);
  return out;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void Headers::Set(std::string_view name, std::string_view value) {
  if (MayHave(name)) {
    const FieldView field{name, value};
    if (AssignTail({&field, 1})) return;
    Del(name);
  }
  Add(name, value);
}

void Headers::Set(std::initializer_list<FieldView> fields) {
  if (AssignTail({fields.begin(), fields.size()})) return;
  for (const auto& [name, value] : fields) Set(name, value);
}

bool Headers::AssignTail(std::span<const FieldView> fields) {
  const std::size_t count = fields.size();
  if (count == 0 || size_ < count) return false;
  const std::size_t tail = size_ - count;
  for (std::size_t j = 0; j < count; ++j) {
    if (!EqualsIgnoreCase(entries_[tail + j].first, fields[j].first)) return false;
    for (std::size_t earlier = 0; earlier < j; ++earlier) {
      if (EqualsIgnoreCase(fields[earlier].first, fields[j].first)) return false;
    }
  }
  for (std::size_t i = 0; i < tail; ++i) {
    for (const auto& field : fields) {
      if (EqualsIgnoreCase(entries_[i].first, field.first)) return false;
    }
  }
  for (std::size_t j = 0; j < count; ++j) {
    AssignSanitized(entries_[tail + j].first, fields[j].first);
    AssignSanitized(entries_[tail + j].second, fields[j].second);
  }
  return true;
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a typical request's or response's fields at once, instead of growing
  // through one, two and four.
  if (entries_.capacity() == 0) entries_.reserve(8);
  if (size_ < entries_.size()) {
    Entry& spare = entries_[size_++];
    AssignSanitized(spare.first, name);
    AssignSanitized(spare.second, value);
    names_ |= NameBit(spare.first);
    return;
  }
  // Copied before the vector may move, since `name` or `value` may be one of its fields.
  Entry entry;
  AssignSanitized(entry.first, name);
  AssignSanitized(entry.second, value);
  names_ |= NameBit(entry.first);
  entries_.push_back(std::move(entry));
  ++size_;
}

std::size_t Headers::held_bytes() const {
  std::size_t bytes = 0;
  for (const Entry& entry : entries_) bytes += entry.first.capacity() + entry.second.capacity();
  return bytes;
}

void Headers::Del(std::string_view name) {
  if (!MayHave(name)) return;
  // Swaps rather than moves, so that the removed entries' memory stays behind as spare.
  std::size_t kept = 0;
  std::uint64_t names = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (EqualsIgnoreCase(entries_[i].first, name)) continue;
    if (kept != i) std::swap(entries_[kept], entries_[i]);
    names |= NameBit(entries_[kept].first);
    ++kept;
  }
  size_ = kept;
  names_ = names;
}

void KeepSpare(Headers& from, Headers& spare) {
  constexpr std::size_t kMaxSpareFields = 16;
  constexpr std::size_t kMaxSpareBytes = 4096;
  if (from.size() > kMaxSpareFields || from.held_bytes() > kMaxSpareBytes) return;
  from.clear();
  spare = std::move(from);
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  if (!MayHave(name)) return std::nullopt;
  for (const auto& e : *this) {
    if (EqualsIgnoreCase(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  if (!MayHave(name)) return out;
  for (const auto& e : *this) {
    if (EqualsIgnoreCase(e.first, name)) out.emplace_back(e.second);
  }
  return out;
}

bool AcceptsEncoding(const Headers& header, std::string_view coding) {
  std::optional<bool> named, star;
  for (std::string_view value : header.Values("Accept-Encoding")) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      const auto semicolon = item.find(';');
      const std::string_view name = TrimOWS(item.substr(0, semicolon));
      bool accepted = true;
      if (semicolon != std::string_view::npos) {
        std::string_view params = TrimOWS(item.substr(semicolon + 1));
        if (params.size() >= 2 && (params[0] == 'q' || params[0] == 'Q')) {
          std::string_view weight = TrimOWS(TrimOWS(params.substr(1)).substr(1));
          // "0", "0.", "0.0" up to "0.000": a weight of zero refuses the coding.
          accepted = !(weight.starts_with('0') && weight.find_first_not_of("0.") == std::string_view::npos);
        }
      }
      if (EqualsIgnoreCase(name, coding)) named = accepted;
      if (name == "*") star = accepted;
    }
  }
  if (named) return *named;
  return star.value_or(false);
}

}  // namespace http
