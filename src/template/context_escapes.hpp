#pragma once
// What each place in a page escapes: its byte set, and the writer of one escaped byte or
// UTF-8 sequence, for element text and attributes, JavaScript, CSS and URLs.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "template/byte_scan.hpp"
#include "template/output.hpp"
#include "template/transform.hpp"

namespace tmpl::detail {

inline char* CopyMultibyte(std::string_view seq, std::uint32_t, char* to) {
  for (char c : seq) *to++ = c;
  return to;
}

inline constexpr ListedSet kHtmlSet = MakeSet("&<>\"'", false);
inline constexpr ListedSet kHtmlUnquotedSet = MakeSet("&<>\"'=+` \t\n\v\f\r", false);
static_assert(ProbesMatchList(kHtmlSet) && ProbesMatchList(kHtmlUnquotedSet));

// Each ASCII byte's entity, padded to 8 bytes so that it is written as one word: a
// table rather than a switch, whose jump from one special byte to the next is rarely
// predicted. Bytes without a named entity get a numeric one; NUL becomes U+FFFD.
struct Entity {
  char text[7];
  std::uint8_t size;
};
inline constexpr std::array<Entity, 128> kHtmlEntities = [] {
  std::array<Entity, 128> table{};
  auto set = [&](int c, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) table[c].text[i] = text[i];
    table[c].size = static_cast<std::uint8_t>(text.size());
  };
  for (int c = 1; c < 128; ++c) {
    char numeric[7] = {'&', '#'};
    std::size_t n = 2;
    if (c >= 100) numeric[n++] = static_cast<char>('0' + c / 100);
    if (c >= 10) numeric[n++] = static_cast<char>('0' + c / 10 % 10);
    numeric[n++] = static_cast<char>('0' + c % 10);
    numeric[n++] = ';';
    set(c, std::string_view(numeric, n));
  }
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('\0', kReplacement);
  return table;
}();

// ASCII only: bytes >= 0x80 are whole UTF-8 sequences, which the routines copy.
inline char* HtmlEntity(char c, char* to) {
  const Entity& entity = kHtmlEntities[static_cast<unsigned char>(c) & 0x7F];
  std::memcpy(to, &entity, sizeof entity);  // within the room reserved: see kMaxGrowth
  return to + entity.size;
}

inline char* JsUnicodeEscape(std::uint32_t cp, char* to) {
  to = Put(to, "\\u");
  for (int shift = 12; shift >= 0; shift -= 4) *to++ = kHex[(cp >> shift) & 0xF];
  return to;
}

inline constexpr ListedSet kJsSet = MakeSet("\\'\"`<>&=/+", true);
inline constexpr ListedSet kJsRegexpSet = MakeSet("\\'\"`<>&=/+^$.*?()[]{}|", true);
static_assert(ProbesMatchList(kJsSet) && ProbesMatchList(kJsRegexpSet));

inline char* JsEscapeChar(char c, char* to) {
  switch (c) {
    case '\\': return Put(to, "\\\\");
    case '/': return Put(to, "\\/");
    case '\n': return Put(to, "\\n");
    case '\r': return Put(to, "\\r");
    case '\t': return Put(to, "\\t");
    default: return JsUnicodeEscape(static_cast<unsigned char>(c), to);
  }
}

inline char* JsMultibyte(std::string_view seq, std::uint32_t cp, char* to) {
  if (cp == 0x2028 || cp == 0x2029) return JsUnicodeEscape(cp, to);
  return CopyMultibyte(seq, cp, to);
}

inline char* JsRegexpEscapeChar(char c, char* to) {
  if (static_cast<unsigned char>(c) >= 0x20 && c != '\\' && c != '/' && c != '\'' && c != '"' && c != '`' &&
      c != '<' && c != '>' && c != '&' && c != '=' && c != '+' && c != 0x7F) {
    *to++ = '\\';
    *to++ = c;
    return to;
  }
  if (c == '+') return Put(to, "\\+");
  return JsEscapeChar(c, to);
}

inline constexpr ByteTable kCssTable = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.,#%?=/:@~!$*+").find(static_cast<char>(c)) != std::string_view::npos;
    t[c] = !plain;
  }
  return t;
}();

// A hex escape, ended by a space that CSS swallows.
inline char* CssHexEscape(char c, char* to) {
  *to++ = '\\';
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x10) *to++ = kHex[u >> 4];
  *to++ = kHex[u & 0xF];
  *to++ = ' ';
  return to;
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

inline char* PercentEncode(char c, char* to) {
  const unsigned char u = static_cast<unsigned char>(c);
  *to++ = '%';
  *to++ = kHex[u >> 4];
  *to++ = kHex[u & 0xF];
  return to;
}

inline char* PercentEncodeOrPlus(char c, char* to) {
  if (c != ' ') return PercentEncode(c, to);
  *to = '+';
  return to + 1;
}


inline constexpr ByteTable kUrlEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  for (char c : std::string_view(":/?#[]@!$&'()*+,;=%")) encode[static_cast<unsigned char>(c)] = false;
  return encode;
}();
// The same bytes as a list, for testing 16 at a time: what is neither unreserved nor
// reserved.
inline constexpr ListedSet kUrlEncodeSet = MakeSet(" \"<>\\^`{|}", true);
static_assert(kUrlEncodeSet.table == kUrlEncodeTable);

// A URL in a quoted attribute value: what NormalizeUrl keeps of the HTML specials is
// & and ', which EscapeHtml would then turn into entities.
inline constexpr ListedSet kUrlInAttributeSet = MakeSet(" \"<>\\^`{|}&'", true);
static_assert(ProbesMatchList(kUrlEncodeSet) && ProbesMatchList(kUrlInAttributeSet));

inline char* PercentEncodeOrEntity(char c, char* to) {
  if (c == '&' || c == '\'') return HtmlEntity(c, to);
  return PercentEncode(c, to);
}

inline constexpr ByteTable kQueryEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  return encode;
}();

}  // namespace tmpl::detail
