/*
 * Computes the text that each output context should receive: HTML, URLs, JavaScript and CSS. The
 * HTML, JavaScript string and CSS string routines go through ByCharacter, which decodes with
 * ReadUtf8 and hands each good character to a callback of the context. The URL routines and
 * CssValue look at raw bytes instead. UrlFilter and CssValue escape nothing: they pass the value
 * whole or put a fixed marker in its place. JsValue wraps JsLiteral, which calls itself for the
 * items of lists and records.
 */
#pragma once
// The escaping of each context written as plainly as it can be: a byte or a character
// at a time, with no tables, blocks or reserved room. The fast routines must write
// exactly what these write.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "template/value.hpp"

namespace reference {

inline const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of reading UTF-8: a well-formed sequence with its code point, or a single bad
// byte (size 1, valid false).
struct Utf8Char {
  std::size_t size;
  std::uint32_t code_point;
  bool valid;
};

// The index must be less than s.size(). For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9,
// with size 2.
inline Utf8Char ReadUtf8(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead, true};
  std::size_t size;
  std::uint32_t cp;
  // C0 and C1 could begin only overlong pairs, so leaving them out here spares size 2 a check
  // below; F5 and up would lie beyond U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    cp = lead & 0x07;
  } else {
    return {1, 0, false};
  }
  if (at + size > s.size()) return {1, 0, false};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {1, 0, false};
    cp = cp << 6 | (byte(at + i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the 0x800 at which three bytes are first needed, and so is
  // refused.
  const bool overlong = (size == 3 && cp < 0x800) || (size == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (overlong || surrogate || cp > 0x10FFFF) return {1, 0, false};
  return {size, cp, true};
}

inline bool IsOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
inline bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

inline std::string Hex2(unsigned char c) {
  const char* digits = "0123456789ABCDEF";
  return {digits[c >> 4], digits[c & 0xF]};
}

// Walks the text a character at a time: ASCII goes to `ascii`, well-formed multibyte
// characters to `multibyte`, bad bytes become U+FFFD.
template <class Ascii, class Multibyte>
std::string ByCharacter(std::string_view in, Ascii ascii, Multibyte multibyte) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    const Utf8Char ch = ReadUtf8(in, i);
    if (!ch.valid) {
      out += kReplacement;
    } else if (ch.size == 1) {
      out += ascii(in[i]);
    } else {
      out += multibyte(in.substr(i, ch.size), ch.code_point);
    }
    // A bad byte moves the walk by 1, so E2 82 at the end of the text becomes two U+FFFD, one for
    // each byte.
    i += ch.size;
  }
  return out;
}

inline std::string AsItIs(std::string_view s, std::uint32_t) { return std::string(s); }

inline std::string HtmlChar(char c, bool unquoted) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '\0': return kReplacement;
  }
  // The character is ASCII here, so its int is never negative: a tab becomes &#9; and "=" becomes
  // &#61;.
  if (unquoted && IsOneOf(c, "=+` \t\n\v\f\r")) return "&#" + std::to_string(static_cast<int>(c)) + ";";
  return std::string(1, c);
}

inline std::string Html(std::string_view in) {
  return ByCharacter(in, [](char c) { return HtmlChar(c, false); }, AsItIs);
}

inline std::string HtmlUnquoted(std::string_view in) {
  // With nothing after the equals sign, a browser would take the following attribute for the
  // value.
  if (in.empty()) return "qnUnsafe";
  return ByCharacter(in, [](char c) { return HtmlChar(c, true); }, AsItIs);
}

// Whether a browser would take the URL for one with a scheme other than http, https or
// mailto: it skips leading spaces and control characters and ignores tabs and line
// breaks.
inline bool UrlSchemeAllowed(std::string_view url) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and be skipped as
  // control characters.
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= ' ') ++i;
  std::string scheme;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // A slash, question mark or hash before any colon makes the address relative: "/a:b" is
    // allowed.
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return true;
}

inline std::string UrlFilter(std::string_view in) {
  return UrlSchemeAllowed(in) ? std::string(in) : std::string("#qnUnsafe");
}

// URL routines work on bytes: a byte >= 0x80 is encoded on its own.
inline std::string UrlNormalize(std::string_view in) {
  std::string out;
  for (char c : in) {
    const unsigned char u = static_cast<unsigned char>(c);
    // "%" is not in the set, so "%20" stays as it is, while UrlQuery makes "%2520" of it.
    const bool encode = u <= ' ' || u >= 0x7F || IsOneOf(c, "\"<>\\^`{|}");
    out += encode ? "%" + Hex2(u) : std::string(1, c);
  }
  return out;
}

inline std::string UrlQuery(std::string_view in, bool plus_for_space = false) {
  std::string out;
  for (char c : in) {
    if (IsAlnum(c) || IsOneOf(c, "-._~")) {
      out += c;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += "%" + Hex2(static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Four digits, so cp must not exceed 0xFFFF; the callers here pass ASCII, U+2028 or U+2029. 0x3C
// gives the digits 003C.
inline std::string JsUnicode(std::uint32_t cp) {
  return "\\u" + Hex2(static_cast<unsigned char>(cp >> 8)) + Hex2(static_cast<unsigned char>(cp & 0xFF));
}

inline std::string JsMultibyte(std::string_view s, std::uint32_t cp) {
  return cp == 0x2028 || cp == 0x2029 ? JsUnicode(cp) : std::string(s);
}

inline std::string JsChar(char c) {
  switch (c) {
    case '\\': return "\\\\";
    case '/': return "\\/";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
  }
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F || IsOneOf(c, "'\"`<>&=+")) return JsUnicode(u);
  return std::string(1, c);
}

inline std::string JsString(std::string_view in) { return ByCharacter(in, JsChar, JsMultibyte); }

inline std::string JsRegexp(std::string_view in) {
  // An empty pattern between slashes would be "//", the start of a comment.
  if (in.empty()) return "(?:)";
  return ByCharacter(
      in,
      [](char c) {
        if (c == '+' || IsOneOf(c, "^$.*?()[]{}|")) return "\\" + std::string(1, c);
        return JsChar(c);
      },
      JsMultibyte);
}

inline std::string JsLiteral(const tmpl::Value& v) {
  using Kind = tmpl::Value::Kind;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.AsBool() ? "true" : "false";
    case Kind::Int: return std::to_string(v.AsInt());
    case Kind::Float: {
      if (!std::isfinite(v.AsFloat())) return "null";
      char digits[32];
      auto end = std::to_chars(digits, digits + sizeof digits, v.AsFloat()).ptr;
      return std::string(digits, end);
    }
    case Kind::Text:
    case Kind::TrustedHTML: return "\"" + JsString(v.AsText()) + "\"";
    case Kind::List: {
      std::string out = "[";
      // The bracket alone has size 1, so a longer text means that an item came before and a comma
      // is due.
      for (const auto& item : v.AsList()) out += (out.size() > 1 ? "," : "") + JsLiteral(item);
      return out + "]";
    }
    case Kind::Record: {
      std::string out = "{";
      for (const auto& [name, value] : v.AsRecord()) {
        out += (out.size() > 1 ? ",\"" : "\"") + JsString(name) + "\":" + JsLiteral(value);
      }
      return out + "}";
    }
  }
  return "";
}

// The spaces keep the literal apart from its neighbours: "a-" before -1 would otherwise read as
// "a--1".
inline std::string JsValue(const tmpl::Value& v) { return " " + JsLiteral(v) + " "; }

inline std::string CssValue(std::string_view in) {
  for (char c : in) {
    if (!IsAlnum(c) && !IsOneOf(c, " #%+,.-_!")) return "qnUnsafe";
  }
  std::string lower;
  for (char c : in) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // Found anywhere in the value, even within a word: "curly" holds "url" and is refused.
  for (const char* word : {"expression", "javascript", "mozbinding", "behavior", "url"}) {
    if (lower.find(word) != std::string::npos) return "qnUnsafe";
  }
  return std::string(in);
}

inline std::string CssString(std::string_view in) {
  return ByCharacter(
      in,
      [](char c) {
        if (IsAlnum(c) || IsOneOf(c, "-_.,#%?=/:@~!$*+")) return std::string(1, c);
        const unsigned char u = static_cast<unsigned char>(c);
        std::string hex = Hex2(u);
        if (u < 0x10) hex.erase(0, 1);
        // The space ends the escape: "<b" becomes \3C b, where \3Cb would name another character.
        return "\\" + hex + " ";
      },
      AsItIs);
}

}  // namespace reference
