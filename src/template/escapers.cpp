#include "template/escapers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// A set of bytes given by a short list of printable characters: the list, NUL, every
// byte >= 0x80 and, with `controls`, the other control characters. Its table is built
// from the same list, so that both ways of testing agree.
struct ListedSet {
  std::string_view chars;
  bool controls;
  ByteTable table;
};

constexpr ListedSet MakeSet(std::string_view chars, bool controls) {
  ListedSet set{chars, controls, {}};
  for (char c : chars) set.table[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int c = 0; c < 0x20; ++c) set.table[c] = true;
    set.table[0x7F] = true;
  }
  set.table[0] = true;
  for (int c = 0x80; c < 0x100; ++c) set.table[c] = true;
  return set;
}

#ifdef __SSE2__
// A bit for each of the 16 bytes of `block` that is in the set. The set is a template
// argument so that its characters are constants the compiler can unroll over.
template <const ListedSet& Set>
unsigned BlockHits(__m128i block) {
  // The byte mask takes each byte's top bit, which bytes >= 0x80 have; as signed bytes
  // they are also below 0x20, with the control characters.
  __m128i hit = Set.controls ? _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                            _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)))
                             : _mm_or_si128(block, _mm_cmpeq_epi8(block, _mm_setzero_si128()));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(block, _mm_set1_epi8(Set.chars[I])))), ...);
  }(std::make_index_sequence<Set.chars.size()>{});
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

template <const ListedSet& Set>
unsigned BlockHits(const char* p) {
  return BlockHits<Set>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// For an input of 4 to 15 bytes, a bit for each of its bytes that is in the set. The
// input is read as two overlapping words of 8 (or 4) bytes, so that nothing outside it
// is touched; the bits of the overlap are merged.
template <const ListedSet& Set>
unsigned ShortHits(const char* p, std::size_t n) {
  if (n >= 8) {
    std::int64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    const unsigned hits = BlockHits<Set>(_mm_set_epi64x(tail, head));
    return (hits & 0xFF) | ((hits >> 8) << (n - 8));
  }
  std::int32_t head, tail;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, p + n - 4, 4);
  const unsigned hits = BlockHits<Set>(_mm_set_epi32(0, 0, tail, head));
  return (hits & 0xF) | (((hits >> 4) & 0xF) << (n - 4));
}

// The first of `hits` (bits for the bytes from `from` on) at or after `i`, or `end`.
std::size_t FirstHit(unsigned hits, std::size_t from, std::size_t i, std::size_t end) {
  hits >>= i - from;
  return hits != 0 ? i + static_cast<std::size_t>(__builtin_ctz(hits)) : end;
}
#endif

// As SkipPlain for a table, testing 16 bytes at a time where the processor allows. The
// last block of an input of 16 bytes or more is read ending at its end, overlapping
// bytes already passed, which are masked off; shorter inputs are tested whole.
template <const ListedSet& Set>
std::size_t SkipPlain(std::string_view in, std::size_t i) {
#ifdef __SSE2__
  const char* p = in.data();
  const std::size_t n = in.size();
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const unsigned hits = BlockHits<Set>(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    if (i == n) return n;
    return FirstHit(BlockHits<Set>(p + n - 16), n - 16, i, n);
  }
  if (n >= 4) return FirstHit(ShortHits<Set>(p, n), 0, i, n);
#endif
  return SkipPlain(in, i, Set.table);
}

// The set as a template argument, given by its list or by a table alone.
template <const ListedSet& Set>
std::size_t SkipPlainIn(std::string_view in, std::size_t i) {
  return SkipPlain<Set>(in, i);
}
template <const ByteTable& Table>
std::size_t SkipPlainIn(std::string_view in, std::size_t i) {
  return SkipPlain(in, i, Table);
}

// Runs over the input: ASCII bytes marked in `Special` go to `Escape`, runs of other
// ASCII bytes are copied at once, and well-formed UTF-8 sequences go to `Multibyte`
// (malformed ones become U+FFFD). The set must mark every byte >= 0x80.
template <auto Escape, auto Multibyte, const auto& Special, class Out>
void Transform(std::string_view in, Out& out) {
  std::size_t i = 0;
  while (true) {
    const std::size_t next = SkipPlainIn<Special>(in, i);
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

template <class Out>
void CopyMultibyte(std::string_view seq, std::uint32_t, Out& out) { out.append(seq); }

constexpr ListedSet kHtmlSet = MakeSet("&<>\"'", false);
constexpr ListedSet kHtmlUnquotedSet = MakeSet("&<>\"'=+` \t\n\v\f\r", false);

template <class Out>
void HtmlEntity(char c, Out& out) {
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

template <class Out>
void JsUnicodeEscape(std::uint32_t cp, Out& out) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

constexpr ListedSet kJsSet = MakeSet("\\'\"`<>&=/+", true);
constexpr ListedSet kJsRegexpSet = MakeSet("\\'\"`<>&=/+^$.*?()[]{}|", true);

template <class Out>
void JsEscapeChar(char c, Out& out) {
  switch (c) {
    case '\\': out.append("\\\\"); return;
    case '/': out.append("\\/"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: JsUnicodeEscape(static_cast<unsigned char>(c), out);
  }
}

template <class Out>
void JsMultibyte(std::string_view seq, std::uint32_t cp, Out& out) {
  if (cp == 0x2028 || cp == 0x2029) {
    JsUnicodeEscape(cp, out);
  } else {
    out.append(seq);
  }
}

template <class Out>
void JsRegexpEscapeChar(char c, Out& out) {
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
template <class Out>
void CssHexEscape(char c, Out& out) {
  out.push_back('\\');
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x10) out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 0xF]);
  out.push_back(' ');
}

template <class Out>
void AppendNumber(double f, Out& out) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

template <class Out>
void AppendJsLiteral(const Value& v, Out& out) {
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

template <class Out>
void PercentEncode(unsigned char c, Out& out) {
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
template <class Out>
void PercentEncodeRuns(std::string_view in, Out& out, const ByteTable& encode, bool plusForSpace) {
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

template <class Out>
void EscapeHtml(std::string_view in, Out& out) {
  Transform<HtmlEntity<Out>, CopyMultibyte<Out>, kHtmlSet>(in, out);
}

template <class Out>
void EscapeHtmlUnquoted(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append(kUnsafeMarker);
    return;
  }
  Transform<HtmlEntity<Out>, CopyMultibyte<Out>, kHtmlUnquotedSet>(in, out);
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

template <class Out>
void FilterUrl(std::string_view in, Out& out) {
  if (UrlSchemeAllowed(in)) {
    out.append(in);
  } else {
    out.append(kUnsafeUrlMarker);
  }
}

template <class Out>
void NormalizeUrl(std::string_view in, Out& out) { PercentEncodeRuns(in, out, kUrlEncodeTable, false); }

template <class Out>
void EscapeUrlQuery(std::string_view in, Out& out, bool plusForSpace) {
  PercentEncodeRuns(in, out, kQueryEncodeTable, plusForSpace);
}

template <class Out>
void EscapeJsString(std::string_view in, Out& out) {
  Transform<JsEscapeChar<Out>, JsMultibyte<Out>, kJsSet>(in, out);
}

template <class Out>
void EscapeJsRegexp(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append("(?:)");  // so that "/{{.}}/" never becomes a "//" comment
    return;
  }
  Transform<JsRegexpEscapeChar<Out>, JsMultibyte<Out>, kJsRegexpSet>(in, out);
}

template <class Out>
void AppendJsValue(const Value& v, Out& out) {
  // Spaces keep the literal from running into the code around it ("x-{{.}}" with -1).
  out.push_back(' ');
  AppendJsLiteral(v, out);
  out.push_back(' ');
}

template <class Out>
void FilterCss(std::string_view in, Out& out) {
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

template <class Out>
void EscapeCssString(std::string_view in, Out& out) {
  Transform<CssHexEscape<Out>, CopyMultibyte<Out>, kCssTable>(in, out);
}

TextEscaper SingleTextEscaper(const Escaping& escaping) {
  if (escaping.count != 1) return nullptr;
  switch (escaping.steps[0]) {
    case Step::Html: return EscapeHtml<Output>;
    case Step::HtmlUnquoted: return EscapeHtmlUnquoted<Output>;
    case Step::UrlFilter: return FilterUrl<Output>;
    case Step::UrlNormalize: return NormalizeUrl<Output>;
    case Step::UrlQuery: return [](std::string_view in, Output& out) { EscapeUrlQuery(in, out); };
    case Step::JsString: return EscapeJsString<Output>;
    case Step::JsRegexp: return EscapeJsRegexp<Output>;
    case Step::CssValue: return FilterCss<Output>;
    case Step::CssString: return EscapeCssString<Output>;
    case Step::JsValue:
    case Step::Elide: return nullptr;
  }
  return nullptr;
}

// The routines write into a std::string for the template functions and into the
// executor's Output.
#define QN_INSTANTIATE_ESCAPERS(Out)                                \
  template void EscapeHtml(std::string_view, Out&);                 \
  template void EscapeHtmlUnquoted(std::string_view, Out&);         \
  template void FilterUrl(std::string_view, Out&);                  \
  template void NormalizeUrl(std::string_view, Out&);               \
  template void EscapeUrlQuery(std::string_view, Out&, bool);       \
  template void EscapeJsString(std::string_view, Out&);             \
  template void EscapeJsRegexp(std::string_view, Out&);             \
  template void AppendJsValue(const Value&, Out&);                  \
  template void FilterCss(std::string_view, Out&);                  \
  template void EscapeCssString(std::string_view, Out&);
QN_INSTANTIATE_ESCAPERS(std::string)
QN_INSTANTIATE_ESCAPERS(Output)
#undef QN_INSTANTIATE_ESCAPERS

}  // namespace tmpl
