#include "template/escapers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tmpl {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence at the start of `s` (which begins with a
// byte >= 0x80), or 0 when it is malformed.
std::size_t Utf8Length(std::string_view s, std::uint32_t* codePoint = nullptr) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  std::uint32_t cp;
  std::size_t n;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  if (codePoint != nullptr) *codePoint = cp;
  return n;
}

// A byte table: true for the bytes that an escaping routine must look at; the others
// are copied as they stand.
using ByteTable = std::array<bool, 256>;

// The position of the first byte at or after `i` that `special` marks, or the end.
// Four bytes are tested at a time, since most text has nothing to escape.
std::size_t SkipPlain(std::string_view in, std::size_t i, const ByteTable& special) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  while (i + 4 <= n && !(special[p[i]] | special[p[i + 1]] | special[p[i + 2]] | special[p[i + 3]])) i += 4;
  while (i < n && !special[p[i]]) ++i;
  return i;
}

// Runs over the input: ASCII bytes marked in `special` go to `Escape`, runs of other
// ASCII bytes are copied at once, and well-formed UTF-8 sequences go to `Multibyte`
// (malformed ones become U+FFFD). The table must mark every byte >= 0x80.
template <auto Escape, auto Multibyte>
void Transform(std::string_view in, std::string& out, const ByteTable& special) {
  std::size_t i = 0;
  while (true) {
    const std::size_t next = SkipPlain(in, i, special);
    out.append(in.data() + i, next - i);
    i = next;
    if (i == in.size()) return;
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      Escape(static_cast<char>(c), out);
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = Utf8Length(in.substr(i), &cp);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      Multibyte(in.substr(i, n), cp, out);
      i += n;
    }
  }
}

// Marks `chars`, NUL and every byte >= 0x80, and with `controls` the control characters.
constexpr ByteTable MakeTable(std::string_view chars, bool controls) {
  ByteTable t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t[0x7F] = true;
  }
  t[0] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}

void CopyMultibyte(std::string_view seq, std::uint32_t, std::string& out) { out.append(seq); }

constexpr auto kHtmlTable = MakeTable("&<>\"'", false);
constexpr auto kHtmlUnquotedTable = MakeTable("&<>\"'=+` \t\n\v\f\r", false);

void HtmlEntity(char c, std::string& out) {
  switch (c) {
    case '&': out.append("&amp;"); break;
    case '<': out.append("&lt;"); break;
    case '>': out.append("&gt;"); break;
    case '"': out.append("&#34;"); break;
    case '\'': out.append("&#39;"); break;
    case '\0': out.append(kReplacement); break;
    default:
      out.append("&#");
      out.append(std::to_string(static_cast<int>(c)));
      out.push_back(';');
  }
}

void JsUnicodeEscape(std::uint32_t cp, std::string& out) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

constexpr auto kJsTable = MakeTable("\\'\"`<>&=/+", true);
constexpr auto kJsRegexpTable = MakeTable("\\'\"`<>&=/+^$.*?()[]{}|", true);

void JsEscapeChar(char c, std::string& out) {
  switch (c) {
    case '\\': out.append("\\\\"); return;
    case '/': out.append("\\/"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: JsUnicodeEscape(static_cast<unsigned char>(c), out);
  }
}

void JsMultibyte(std::string_view seq, std::uint32_t cp, std::string& out) {
  if (cp == 0x2028 || cp == 0x2029) {
    JsUnicodeEscape(cp, out);
  } else {
    out.append(seq);
  }
}

void JsRegexpEscapeChar(char c, std::string& out) {
  if (static_cast<unsigned char>(c) >= 0x20 && c != '\\' && c != '/' && c != '\'' && c != '"' && c != '`' &&
      c != '<' && c != '>' && c != '&' && c != '=' && c != '+' && c != 0x7F) {
    out.push_back('\\');
    out.push_back(c);
  } else if (c == '+') {
    out.append("\\+");
  } else {
    JsEscapeChar(c, out);
  }
}

constexpr ByteTable kCssTable = [] {
  ByteTable t{};
  for (int c = 0; c < 256; ++c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.,#%?=/:@~!$*+").find(static_cast<char>(c)) != std::string_view::npos;
    t[c] = !plain;
  }
  return t;
}();

// A hex escape, ended by a space that CSS swallows.
void CssHexEscape(char c, std::string& out) {
  out.push_back('\\');
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x10) out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 0xF]);
  out.push_back(' ');
}

void AppendNumber(double f, std::string& out) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, end);
}

void AppendJsLiteral(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(v.AsBool() ? "true" : "false"); return;
    case Value::Kind::Int: out.append(std::to_string(v.AsInt())); return;
    case Value::Kind::Float: AppendNumber(v.AsFloat(), out); return;
    case Value::Kind::Text:
      out.push_back('"');
      EscapeJsString(v.AsText(), out);
      out.push_back('"');
      return;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsLiteral(item, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, value] : v.AsRecord()) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        EscapeJsString(name, out);
        out.append("\":");
        AppendJsLiteral(value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

constexpr bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void PercentEncode(unsigned char c, std::string& out) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Copies runs of bytes that `encode` leaves alone and percent-encodes the others, a
// space as "+" when `plusForSpace` is set.
void PercentEncodeRuns(std::string_view in, std::string& out, const ByteTable& encode, bool plusForSpace) {
  std::size_t i = 0;
  while (true) {
    const std::size_t next = SkipPlain(in, i, encode);
    out.append(in.data() + i, next - i);
    if (next == in.size()) return;
    unsigned char c = static_cast<unsigned char>(in[next]);
    if (c == ' ' && plusForSpace) {
      out.push_back('+');
    } else {
      PercentEncode(c, out);
    }
    i = next + 1;
  }
}

constexpr ByteTable kUrlEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  for (char c : std::string_view(":/?#[]@!$&'()*+,;=%")) encode[static_cast<unsigned char>(c)] = false;
  return encode;
}();

constexpr ByteTable kQueryEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  return encode;
}();

}  // namespace

void EscapeHtml(std::string_view in, std::string& out) {
  Transform<HtmlEntity, CopyMultibyte>(in, out, kHtmlTable);
}

void EscapeHtmlUnquoted(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.append(kUnsafeMarker);
    return;
  }
  Transform<HtmlEntity, CopyMultibyte>(in, out, kHtmlUnquotedTable);
}

bool UrlSchemeAllowed(std::string_view url) {
  // Browsers skip leading spaces and control characters and drop tabs and line breaks
  // anywhere, so "\x01java\tscript:" is a javascript: URL. Look at what they see.
  std::string scheme;
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  for (; i < url.size(); ++i) {
    char c = url[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '/' || c == '?' || c == '#') return true;  // no scheme: a relative URL
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    scheme.push_back(Lower(c));
  }
  return true;
}

void FilterUrl(std::string_view in, std::string& out) {
  if (UrlSchemeAllowed(in)) {
    out.append(in);
  } else {
    out.append(kUnsafeUrlMarker);
  }
}

void NormalizeUrl(std::string_view in, std::string& out) { PercentEncodeRuns(in, out, kUrlEncodeTable, false); }

void EscapeUrlQuery(std::string_view in, std::string& out, bool plusForSpace) {
  PercentEncodeRuns(in, out, kQueryEncodeTable, plusForSpace);
}

void EscapeJsString(std::string_view in, std::string& out) {
  Transform<JsEscapeChar, JsMultibyte>(in, out, kJsTable);
}

void EscapeJsRegexp(std::string_view in, std::string& out) {
  if (in.empty()) {
    out.append("(?:)");  // so that "/{{.}}/" never becomes a "//" comment
    return;
  }
  Transform<JsRegexpEscapeChar, JsMultibyte>(in, out, kJsRegexpTable);
}

void AppendJsValue(const Value& v, std::string& out) {
  // Spaces keep the literal from running into the code around it ("x-{{.}}" with -1).
  out.push_back(' ');
  AppendJsLiteral(v, out);
  out.push_back(' ');
}

void FilterCss(std::string_view in, std::string& out) {
  for (char ch : in) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 std::string_view(" #%+,.-_!").find(ch) != std::string_view::npos;
    if (!plain) {
      out.append(kUnsafeMarker);
      return;
    }
  }
  for (std::string_view word : {"expression", "javascript", "mozbinding", "behavior", "url"}) {
    if (ContainsIgnoreCase(in, word)) {
      out.append(kUnsafeMarker);
      return;
    }
  }
  out.append(in);
}

void EscapeCssString(std::string_view in, std::string& out) {
  Transform<CssHexEscape, CopyMultibyte>(in, out, kCssTable);
}

}  // namespace tmpl
