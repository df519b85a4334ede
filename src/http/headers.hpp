#pragma once
// An ordered, multi-valued header map with case-insensitive names.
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

  // Replaces every earlier value of the name. Values and names lose any CR, LF and NUL,
  // so that nothing a request carried can split a response header.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of the name, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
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
