#include "http/headers.hpp"

#include <algorithm>
#include <array>

#include "util/ascii.hpp"

namespace http {

namespace {

bool IsLineBreakOrNul(char c) { return c == '\r' || c == '\n' || c == '\0'; }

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
  std::string out(text);
  // Nearly every text is clean; only one that is not is rewritten.
  if (std::any_of(out.begin(), out.end(), IsLineBreakOrNul)) std::erase_if(out, IsLineBreakOrNul);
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
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a typical request's or response's fields at once, instead of growing
  // through one, two and four.
  if (entries_.capacity() == 0) entries_.reserve(8);
  entries_.emplace_back(SanitizeHeaderText(name), SanitizeHeaderText(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualsIgnoreCase(e.first, name); });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualsIgnoreCase(e.first, name)) return std::string_view(e.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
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
