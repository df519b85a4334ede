#include "util/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/ascii.hpp"

namespace util::unicode {
namespace {

// `ascii` maps the ASCII bytes, on which the simple case mappings only swap A-Z and a-z,
// without a call into the Unicode tables; `map` maps every other character.
template <class AsciiMap, class Map>
std::string MapEach(std::string_view in, AsciiMap ascii, Map map) {
  const auto* s = reinterpret_cast<const uint8_t*>(in.data());
  const int32_t length = static_cast<int32_t>(in.size());
  // Paths and methods are nearly always plain ASCII: mapped in place, byte by byte,
  // up to the first byte that is not.
  std::string out(in);
  int32_t i = 0;
  while (i < length && s[i] < 0x80) {
    out[static_cast<std::size_t>(i)] = ascii(static_cast<char>(s[i]));
    ++i;
  }
  out.resize(static_cast<std::size_t>(i));
  while (i < length) {
    uint8_t b = s[i];
    if (b < 0x80) {
      out.push_back(ascii(static_cast<char>(b)));
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(in.data() + start, static_cast<std::size_t>(i - start));
      continue;
    }
    UChar32 mapped = map(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, mapped, error);
    if (error) {
      out.append(in.data() + start, static_cast<std::size_t>(i - start));
    } else {
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view utf8) {
  return MapEach(utf8, ascii::ToLower, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view utf8) {
  return MapEach(utf8, ascii::ToUpper, [](UChar32 c) { return u_toupper(c); });
}

std::optional<std::size_t> CountCharacters(std::string_view utf8) {
  // The library counts in 32-bit offsets.
  if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  std::size_t count = 0;
  for (int32_t i = 0; i < length; ++count) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return std::nullopt;
  }
  return count;
}

}  // namespace util::unicode
