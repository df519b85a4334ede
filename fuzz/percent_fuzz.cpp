// Percent-decoding of paths, queries and forms against a plain reference decoder.
// Input: the text to decode; the query target splits the same text at "&" and "=".
#include <algorithm>

#include "fuzz_support.hpp"
#include "http/request.hpp"
#include "util/form.hpp"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" must start an escape of two hexadecimal digits; other bytes pass through.
std::optional<std::string> ReferenceDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int high = HexValue(s[i + 1]), low = HexValue(s[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  const auto path = http::PathUnescape(text);
  FUZZ_CHECK(path == ReferenceDecode(text, false), text);
  const auto query = http::QueryUnescape(text);
  FUZZ_CHECK(query == ReferenceDecode(text, true), text);

  // Escaping then unescaping gives the text back, and the escaped form holds no
  // byte that would need escaping again.
  const std::string escaped = util::QueryEscape(text);
  FUZZ_CHECK(http::QueryUnescape(escaped) == std::string(text), escaped);
  FUZZ_CHECK(std::none_of(escaped.begin(), escaped.end(),
                          [](char c) { return c == '&' || c == '=' || c == ' ' || c == '#' ||
                                              static_cast<unsigned char>(c) >= 0x80 ||
                                              static_cast<unsigned char>(c) < 0x20; }),
             escaped);

  // ParseQuery keeps every pair it can decode, under its decoded name, in order.
  http::FormValues values;
  const bool ok = http::ParseQuery(text, values);
  bool expect_ok = true;
  http::FormValues expected;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view pair = fuzz::TakeUntil(rest, '&');
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      expect_ok = false;
      continue;
    }
    std::string_view key = fuzz::TakeUntil(pair, '=');
    auto k = ReferenceDecode(key, true), v = ReferenceDecode(pair, true);
    if (!k || !v) {
      expect_ok = false;
      continue;
    }
    expected[*k].push_back(*v);
  }
  FUZZ_CHECK(ok == expect_ok, text);
  FUZZ_CHECK(values == expected, text);

  // A form built from escaped names and values parses back to them.
  http::FormValues round;
  std::string_view name = text.substr(0, text.size() / 2), value = text.substr(text.size() / 2);
  const std::string form = util::QueryEscape(name) + "=" + util::QueryEscape(value) + "&x=1";
  FUZZ_CHECK(http::ParseQuery(form, round), form);
  FUZZ_CHECK(round[std::string(name)].front() == value, form);
  return 0;
}
