#include "template/escapers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/ascii.hpp"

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

// A test for one or two characters of a set's list: a byte `c` is one of them when
// (c | spread) == value. Two characters that differ in one bit share a test.
struct Probe {
  char value = 0;
  char spread = 0;
};
constexpr std::size_t kMaxProbes = 24;

// A set of bytes given by a short list of printable characters: the list, NUL, every
// byte >= 0x80 and, with `controls`, the other control characters. Its table and its
// probes are built from the same list, so that all ways of testing agree.
//
// A text is tested for holding nothing to escape with `cleanProbes`: fewer tests, which
// may also find a few punctuation characters outside the list. A text in which they find
// one takes the exact probes, and is escaped as the list says.
struct ListedSet {
  std::string_view chars;
  bool controls;
  ByteTable table;
  std::array<Probe, kMaxProbes> probes;
  std::size_t probeCount;
  std::array<Probe, kMaxProbes> cleanProbes;
  std::size_t cleanProbeCount;
};

// The bytes that one probe finds: those that differ from its value only in its spread.
constexpr bool Probed(Probe probe, int c) { return static_cast<char>(c | probe.spread) == probe.value; }

// The bytes that a clean probe may find beyond its set: punctuation that texts, names
// and URLs seldom hold, and the control characters but tab and line breaks.
constexpr bool IsSeldomSeen(int c) {
  return std::string_view("#$@^`|~").find(static_cast<char>(c)) != std::string_view::npos ||
         (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}

// Merges probes two at a time where the merged one finds at most four bytes and those
// beyond the two probes' are seldom seen.
constexpr void MergeCleanProbes(ListedSet& set) {
  set.cleanProbes = set.probes;
  set.cleanProbeCount = set.probeCount;
  for (std::size_t i = 0; i < set.cleanProbeCount; ++i) {
    for (std::size_t j = i + 1; j < set.cleanProbeCount; ++j) {
      const Probe a = set.cleanProbes[i], b = set.cleanProbes[j];
      const Probe merged{static_cast<char>(a.value | b.value),
                         static_cast<char>(a.spread | b.spread | (a.value ^ b.value))};
      int found = 0;
      bool harmless = true;
      for (int c = 1; c < 0x80; ++c) {
        if (!Probed(merged, c)) continue;
        ++found;
        if (!Probed(a, c) && !Probed(b, c) && !IsSeldomSeen(c)) harmless = false;
      }
      if (found > 4 || !harmless) continue;
      set.cleanProbes[i] = merged;
      set.cleanProbes[j] = set.cleanProbes[--set.cleanProbeCount];
      --j;
    }
  }
}

constexpr ListedSet MakeSet(std::string_view chars, bool controls) {
  ListedSet set{chars, controls, {}, {}, 0, {}, 0};
  for (char c : chars) set.table[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int c = 0; c < 0x20; ++c) set.table[c] = true;
    set.table[0x7F] = true;
  }
  set.table[0] = true;
  for (int c = 0x80; c < 0x100; ++c) set.table[c] = true;
  std::array<bool, kMaxProbes> paired{};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (paired[i]) continue;
    Probe probe{chars[i], 0};
    for (std::size_t j = i + 1; j < chars.size(); ++j) {
      const unsigned differ = static_cast<unsigned char>(chars[i] ^ chars[j]);
      if (!paired[j] && differ != 0 && (differ & (differ - 1)) == 0) {
        paired[j] = true;
        probe = Probe{static_cast<char>(chars[i] | chars[j]), static_cast<char>(differ)};
        break;
      }
    }
    set.probes[set.probeCount++] = probe;
  }
  MergeCleanProbes(set);
  return set;
}

// True when the probes find exactly the listed characters among the bytes 1 to 0x7F,
// and the clean probes find them all and only seldom seen ones besides.
constexpr bool ProbesMatchList(const ListedSet& set) {
  for (int c = 1; c < 0x80; ++c) {
    bool probed = false, cleanProbed = false;
    for (std::size_t i = 0; i < set.probeCount; ++i) probed = probed || Probed(set.probes[i], c);
    for (std::size_t i = 0; i < set.cleanProbeCount; ++i) cleanProbed = cleanProbed || Probed(set.cleanProbes[i], c);
    const bool listed = set.chars.find(static_cast<char>(c)) != std::string_view::npos;
    if (probed != listed || (listed && !cleanProbed) || (cleanProbed && !listed && !IsSeldomSeen(c))) return false;
  }
  return true;
}

#ifdef __SSE2__
// Adds to `hit` the bytes of `block` that the set's probes find. The probes are template
// arguments, so that they are constants; inline, since a call here costs more than the
// compares.
template <Probe P>
[[gnu::always_inline]] inline __m128i ProbeHits(__m128i block) {
  if constexpr (P.spread == 0) {
    return _mm_cmpeq_epi8(block, _mm_set1_epi8(P.value));
  } else {
    return _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(P.spread)), _mm_set1_epi8(P.value));
  }
}
template <const ListedSet& Set, bool Clean, std::size_t... I>
[[gnu::always_inline]] inline __m128i ListedHits(__m128i block, __m128i hit, std::index_sequence<I...>) {
  if constexpr (Clean) {
    ((hit = _mm_or_si128(hit, ProbeHits<Set.cleanProbes[I]>(block))), ...);
  } else {
    ((hit = _mm_or_si128(hit, ProbeHits<Set.probes[I]>(block))), ...);
  }
  return hit;
}

// A bit for each of the 16 bytes of `block` that is in the set; with `Clean`, for each
// that the clean probes find (a few more than the set).
template <const ListedSet& Set, bool Clean = false>
[[gnu::always_inline]] inline unsigned BlockHits(__m128i block) {
  // As signed bytes, those >= 0x80 are below 0 and so below 0x20 or 1: one compare finds
  // them with the control characters, or with NUL.
  __m128i hit = Set.controls ? _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                            _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F)))
                             : _mm_cmpgt_epi8(_mm_set1_epi8(1), block);
  hit = ListedHits<Set, Clean>(block, hit, std::make_index_sequence<Clean ? Set.cleanProbeCount : Set.probeCount>{});
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// An input of 4 to 16 bytes as one block, read as two overlapping words of 8 (or 4)
// bytes, so that nothing outside it is touched: the first word in the low half (or
// quarter), the last in the next. Past two words of 4 the block holds zeros.
[[gnu::always_inline]] inline __m128i ShortBlock(const char* p, std::size_t n) {
  if (n >= 8) {
    std::int64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    return _mm_set_epi64x(tail, head);
  }
  std::int32_t head, tail;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, p + n - 4, 4);
  return _mm_set_epi32(0, 0, tail, head);
}

// The bits of a ShortBlock's bytes moved to the places of the input's bytes; the bits
// of the overlap are merged.
[[gnu::always_inline]] inline unsigned SpreadShort(unsigned bits, std::size_t n) {
  if (n >= 8) return (bits & 0xFF) | ((bits >> 8) << (n - 8));
  return (bits & 0xF) | (((bits >> 4) & 0xF) << (n - 4));
}

// For an input of 4 to 16 bytes, a bit for each of its bytes that is in the set.
template <const ListedSet& Set>
[[gnu::always_inline]] inline unsigned ShortHits(const char* p, std::size_t n) {
  return SpreadShort(BlockHits<Set>(ShortBlock(p, n)), n);
}
#endif

// Bits for the bytes of [p, p + n), n <= 16, that the table marks.
unsigned TableHits(const char* p, std::size_t n, const ByteTable& table) {
  unsigned hits = 0;
  for (std::size_t i = 0; i < n; ++i) hits |= unsigned{table[static_cast<unsigned char>(p[i])]} << i;
  return hits;
}

// Bits for the bytes of [p, p + n), n <= 16, that the set marks: all at once where the
// processor allows. The set is given by its list or by a table alone.
template <const ListedSet& Set>
[[gnu::always_inline]] inline unsigned Hits(const char* p, std::size_t n) {
#ifdef __SSE2__
  if (n == 16) return BlockHits<Set>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (n >= 4) return ShortHits<Set>(p, n);
#endif
  return TableHits(p, n, Set.table);
}
template <const ByteTable& Table>
unsigned Hits(const char* p, std::size_t n) {
  return TableHits(p, n, Table);
}

// The routines write through a pointer into room reserved at the end of the output, and
// then keep what they wrote.
char* Reserve(Output& out, std::size_t n) { return out.Reserve(n); }
void Commit(Output& out, const char* end) { out.Commit(end); }
char* Reserve(std::string& out, std::size_t n) {
  const std::size_t size = out.size();
  out.resize(size + n);
  return out.data() + size;
}
void Commit(std::string& out, const char* end) { out.resize(static_cast<std::size_t>(end - out.data())); }

template <std::size_t N>
char* Put(char* to, const char (&text)[N]) {
  std::memcpy(to, text, N - 1);
  return to + N - 1;
}
char* Put(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

// No escaping routine writes more than this for one byte of input. (HtmlEntity stores
// a word of 8 bytes, of which it keeps at most 6; the room that TransformPieces reserves
// past a piece's last byte takes the rest.)
constexpr std::size_t kMaxGrowth = 6;

// Runs over the input 16 bytes at a time: bytes that `Special` leaves alone are copied as
// they stand and ASCII bytes in it go to `Escape`. Bytes >= 0x80 (which the set must
// mark) go to `Multibyte` as whole well-formed UTF-8 sequences, malformed ones becoming
// U+FFFD; when `Multibyte` is nullptr they go to `Escape` one by one. Both write through
// the pointer and return where they stopped. Room for the worst case is reserved a
// piece of the input at a time.
template <auto Escape, auto Multibyte, const auto& Special, class Out>
[[gnu::noinline]] void TransformPieces(std::string_view in, Out& out) {
  constexpr std::size_t kPiece = 512;
  constexpr std::size_t kLongestSequence = 4;  // may run past the piece's end
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    const char* const stop = end - p > static_cast<std::ptrdiff_t>(kPiece) ? p + kPiece : end;
    char* to = Reserve(out, (static_cast<std::size_t>(stop - p) + kLongestSequence) * kMaxGrowth);
    while (p < stop) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(stop - p), 16);
      CopyShort(to, p, n);
      const char* const block = p;
      const char* const blockEnd = p + n;
      // The block's bytes to escape, one after the other. Each escape moves the rest of
      // the block along in the output, so the rest is copied again behind it.
      bool multibyte = false;
      for (unsigned hits = Hits<Special>(p, n); hits != 0; hits &= hits - 1) {
        const char* const at = block + __builtin_ctz(hits);
        to += at - p;
        p = at;
        const unsigned char c = static_cast<unsigned char>(*p);
        if constexpr (!std::is_null_pointer_v<decltype(Multibyte)>) {
          if (c >= 0x80) {
            // A sequence may end past the block: the scan goes on right after it.
            std::uint32_t cp = 0;
            const std::size_t length = Utf8Length(std::string_view(p, static_cast<std::size_t>(end - p)), &cp);
            if (length == 0) {
              to = Put(to, kReplacement);
              ++p;
            } else {
              to = Multibyte(std::string_view(p, length), cp, to);
              p += length;
            }
            multibyte = true;
            break;
          }
        }
        to = Escape(static_cast<char>(c), to);
        ++p;
        // 16 bytes where the input has them: what lands past the block is written again,
        // the same, by the next one.
        if (end - p >= 16) {
          MoveWord<16>(to, p);
        } else {
          CopyShort(to, p, static_cast<std::size_t>(blockEnd - p));
        }
      }
      if (multibyte) continue;
      to += blockEnd - p;
      p = blockEnd;
    }
    Commit(out, to);
  }
}

#ifdef __SSE2__
// Adds the bits of the 16-byte block at `p + at` to `hits` (bytes in the set) and to
// `high` (bytes >= 0x80).
template <const ListedSet& Set>
[[gnu::always_inline]] inline void AddBlock(const char* p, std::size_t at, std::uint64_t& hits, std::uint64_t& high) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  hits |= std::uint64_t{BlockHits<Set>(block)} << at;
  high |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(block))} << at;
}

// The bits of an input of 16 to 64 bytes, as one mask from at most four blocks (the last
// one overlapping): `hits` for its bytes in the set, `high` for those >= 0x80.
template <const ListedSet& Set>
[[gnu::always_inline]] inline void MarkShort(const char* p, std::size_t n, std::uint64_t& hits, std::uint64_t& high) {
  AddBlock<Set>(p, 0, hits, high);
  if (n > 32) AddBlock<Set>(p, 16, hits, high);
  if (n > 48) AddBlock<Set>(p, 32, hits, high);
  AddBlock<Set>(p, n - 16, hits, high);
}

// Copies a run of the input that ends at or before `end`: as one move of 16 bytes when
// the input holds them from `from` on (what lands past the run is written over next, in
// room reserved for it), else exactly.
[[gnu::always_inline]] inline char* CopyRun(char* to, const char* from, std::size_t n, const char* end) {
  if (n <= 16 && end - from >= 16) {
    MoveWord<16>(to, from);
    return to + n;
  }
  return Output::Put(to, from, n);
}

// Writes the n bytes at p with those that `hits` marks escaped and the runs between them
// copied whole, into room for the worst case (n * kMaxGrowth + 8, the 8 for the word
// that HtmlEntity stores); gives the end.
template <auto Escape>
[[gnu::always_inline]] inline char* EscapeMarked(char* to, const char* p, std::size_t n, std::uint64_t hits) {
  const char* const end = p + n;
  const char* from = p;
  for (; hits != 0; hits &= hits - 1) {
    const char* const at = p + __builtin_ctzll(hits);
    to = Escape(*at, CopyRun(to, from, static_cast<std::size_t>(at - from), end));
    from = at + 1;
  }
  return CopyRun(to, from, static_cast<std::size_t>(end - from), end);
}

// An input of 17 to 64 bytes, such as a title, whose bytes to escape are all ASCII: they
// are found for the whole input at once, and the runs between them are copied whole.
// False, having written nothing, when the input holds a byte >= 0x80; TransformPieces
// then takes it.
template <auto Escape, const ListedSet& Set, class Out>
[[gnu::always_inline]] inline bool TransformShort(std::string_view in, Out& out) {
  const char* const p = in.data();
  const std::size_t n = in.size();
  std::uint64_t hits = 0;
  std::uint64_t high = 0;
  MarkShort<Set>(p, n, hits, high);
  if (high != 0) return false;
  char* const to = Reserve(out, n * kMaxGrowth + 8);
  Commit(out, EscapeMarked<Escape>(to, p, n, hits));
  return true;
}
#endif

// Most values are short and hold nothing to escape: one test and one append, and no
// frame for the loop above; those of up to 64 bytes with a few bytes to escape take
// TransformShort.
template <auto Escape, auto Multibyte, const auto& Special, class Out>
[[gnu::always_inline]] inline void Transform(std::string_view in, Out& out) {
  const std::size_t n = in.size();
  if (n <= 16) {
    if (Hits<Special>(in.data(), n) == 0) {
      out.append(in.data(), n);
      return;
    }
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(Special)>, ListedSet>) {
#ifdef __SSE2__
    if (n <= 64 && TransformShort<Escape, Special>(in, out)) return;
#endif
  }
  TransformPieces<Escape, Multibyte, Special>(in, out);
}

char* CopyMultibyte(std::string_view seq, std::uint32_t, char* to) {
  for (char c : seq) *to++ = c;
  return to;
}

constexpr ListedSet kHtmlSet = MakeSet("&<>\"'", false);
constexpr ListedSet kHtmlUnquotedSet = MakeSet("&<>\"'=+` \t\n\v\f\r", false);
static_assert(ProbesMatchList(kHtmlSet) && ProbesMatchList(kHtmlUnquotedSet));

// Each ASCII byte's entity, padded to 8 bytes so that it is written as one word: a
// table rather than a switch, whose jump from one special byte to the next is rarely
// predicted. Bytes without a named entity get a numeric one; NUL becomes U+FFFD.
struct Entity {
  char text[7];
  std::uint8_t size;
};
constexpr std::array<Entity, 128> kHtmlEntities = [] {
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
char* HtmlEntity(char c, char* to) {
  const Entity& entity = kHtmlEntities[static_cast<unsigned char>(c) & 0x7F];
  std::memcpy(to, &entity, sizeof entity);  // within the room reserved: see kMaxGrowth
  return to + entity.size;
}

char* JsUnicodeEscape(std::uint32_t cp, char* to) {
  to = Put(to, "\\u");
  for (int shift = 12; shift >= 0; shift -= 4) *to++ = kHex[(cp >> shift) & 0xF];
  return to;
}

constexpr ListedSet kJsSet = MakeSet("\\'\"`<>&=/+", true);
constexpr ListedSet kJsRegexpSet = MakeSet("\\'\"`<>&=/+^$.*?()[]{}|", true);
static_assert(ProbesMatchList(kJsSet) && ProbesMatchList(kJsRegexpSet));

char* JsEscapeChar(char c, char* to) {
  switch (c) {
    case '\\': return Put(to, "\\\\");
    case '/': return Put(to, "\\/");
    case '\n': return Put(to, "\\n");
    case '\r': return Put(to, "\\r");
    case '\t': return Put(to, "\\t");
    default: return JsUnicodeEscape(static_cast<unsigned char>(c), to);
  }
}

char* JsMultibyte(std::string_view seq, std::uint32_t cp, char* to) {
  if (cp == 0x2028 || cp == 0x2029) return JsUnicodeEscape(cp, to);
  return CopyMultibyte(seq, cp, to);
}

char* JsRegexpEscapeChar(char c, char* to) {
  if (static_cast<unsigned char>(c) >= 0x20 && c != '\\' && c != '/' && c != '\'' && c != '"' && c != '`' &&
      c != '<' && c != '>' && c != '&' && c != '=' && c != '+' && c != 0x7F) {
    *to++ = '\\';
    *to++ = c;
    return to;
  }
  if (c == '+') return Put(to, "\\+");
  return JsEscapeChar(c, to);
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
char* CssHexEscape(char c, char* to) {
  *to++ = '\\';
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x10) *to++ = kHex[u >> 4];
  *to++ = kHex[u & 0xF];
  *to++ = ' ';
  return to;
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

char* PercentEncode(char c, char* to) {
  const unsigned char u = static_cast<unsigned char>(c);
  *to++ = '%';
  *to++ = kHex[u >> 4];
  *to++ = kHex[u & 0xF];
  return to;
}

char* PercentEncodeOrPlus(char c, char* to) {
  if (c != ' ') return PercentEncode(c, to);
  *to = '+';
  return to + 1;
}


bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && util::ascii::ToLower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

constexpr ByteTable kUrlEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  for (char c : std::string_view(":/?#[]@!$&'()*+,;=%")) encode[static_cast<unsigned char>(c)] = false;
  return encode;
}();
// The same bytes as a list, for testing 16 at a time: what is neither unreserved nor
// reserved.
constexpr ListedSet kUrlEncodeSet = MakeSet(" \"<>\\^`{|}", true);
static_assert(kUrlEncodeSet.table == kUrlEncodeTable);

// A URL in a quoted attribute value: what NormalizeUrl keeps of the HTML specials is
// & and ', which EscapeHtml would then turn into entities.
constexpr ListedSet kUrlInAttributeSet = MakeSet(" \"<>\\^`{|}&'", true);
static_assert(ProbesMatchList(kUrlEncodeSet) && ProbesMatchList(kUrlInAttributeSet));

char* PercentEncodeOrEntity(char c, char* to) {
  if (c == '&' || c == '\'') return HtmlEntity(c, to);
  return PercentEncode(c, to);
}

constexpr ByteTable kQueryEncodeTable = [] {
  ByteTable encode{};
  for (int c = 0; c < 256; ++c) encode[c] = !IsUnreserved(static_cast<unsigned char>(c));
  return encode;
}();

}  // namespace

template <class Out>
void EscapeHtml(std::string_view in, Out& out) {
  Transform<HtmlEntity, CopyMultibyte, kHtmlSet>(in, out);
}

template <class Out>
void EscapeHtmlUnquoted(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append(kUnsafeMarker);
    return;
  }
  Transform<HtmlEntity, CopyMultibyte, kHtmlUnquotedSet>(in, out);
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
    scheme.push_back(util::ascii::ToLower(c));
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
void NormalizeUrl(std::string_view in, Out& out) {
  Transform<PercentEncode, nullptr, kUrlEncodeSet>(in, out);
}

template <class Out>
void EscapeUrlQuery(std::string_view in, Out& out, bool plusForSpace) {
  if (plusForSpace) {
    Transform<PercentEncodeOrPlus, nullptr, kQueryEncodeTable>(in, out);
  } else {
    Transform<PercentEncode, nullptr, kQueryEncodeTable>(in, out);
  }
}

template <class Out>
void EscapeJsString(std::string_view in, Out& out) {
  Transform<JsEscapeChar, JsMultibyte, kJsSet>(in, out);
}

template <class Out>
void EscapeJsRegexp(std::string_view in, Out& out) {
  if (in.empty()) {
    out.append("(?:)");  // so that "/{{.}}/" never becomes a "//" comment
    return;
  }
  Transform<JsRegexpEscapeChar, JsMultibyte, kJsRegexpSet>(in, out);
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
  Transform<CssHexEscape, CopyMultibyte, kCssTable>(in, out);
}

// One pass for the URL steps followed by EscapeHtml, in a quoted attribute: the same
// output as the steps in turn.
void NormalizeUrlInAttribute(std::string_view in, Output& out) {
  Transform<PercentEncodeOrEntity, nullptr, kUrlInAttributeSet>(in, out);
}
void FilterUrlInAttribute(std::string_view in, Output& out) {
  if (UrlSchemeAllowed(in)) {
    NormalizeUrlInAttribute(in, out);
  } else {
    out.append(kUnsafeUrlMarker);  // nothing in it to escape
  }
}
// A percent-encoded query part holds nothing that EscapeHtml would change.
void EscapeUrlQueryInAttribute(std::string_view in, Output& out) { EscapeUrlQuery(in, out); }

namespace {

// The general case of WholeText, out of line.
template <TextEscaper Escape, bool WritesAfter>
[[gnu::noinline]] void BeforeThenEscape(const Surround& around, const util::PaddedText& in, Output& out) {
  out.AppendWhole(around.before);
  Escape(in, out);
  if constexpr (WritesAfter) out.AppendWhole(around.after);
}

#ifdef __SSE2__
// Copies the n <= 32 bytes of a padded text, which holds 16 past them, as one or two
// moves of 16, with no call; may write up to 16 bytes past them.
[[gnu::always_inline]] inline void PutUpTo32(char* to, const util::PaddedText& from, std::size_t n) {
  MoveWord<16>(to, from.data());
  if (n > 16) MoveWord<16>(to + n - 16, from.data() + n - 16);
}

// The texts around a value of up to 64 bytes with ASCII bytes to escape, in one reserve
// and one commit: `EscapeChar` writes each such byte as `Escape` does. Others take the
// general case.
template <TextEscaper Escape, const ListedSet& Set, auto EscapeChar, bool WritesAfter>
[[gnu::noinline]] void EscapeShortAround(const Surround& around, const util::PaddedText& in, Output& out) {
  const char* const p = in.data();
  const std::size_t n = in.size();
  const std::size_t trail = WritesAfter ? around.after.size() : 0;
  if (n <= 64 && trail <= 32) {
    std::uint64_t hits = 0;
    std::uint64_t high = 0;
    if (n >= 16) {
      MarkShort<Set>(p, n, hits, high);
    } else {
      // The text's padding holds 16 bytes (see util::PaddedText); those past the text are
      // masked off.
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned mask = (1u << n) - 1;
      hits = BlockHits<Set>(block) & mask;
      high = static_cast<unsigned>(_mm_movemask_epi8(block)) & mask;
    }
    if (high == 0) {
      char* to = out.Reserve(around.before.size() + 16 + n * kMaxGrowth + 8 + (WritesAfter ? 32 : 0));
      to = EscapeMarked<EscapeChar>(Output::PutWhole(to, around.before), p, n, hits);
      if constexpr (WritesAfter) PutUpTo32(to, around.after, trail);
      out.Commit(to + trail);
      return;
    }
  }
  BeforeThenEscape<Escape, WritesAfter>(around, in, out);
}

// Whether a padded text of up to 32 bytes holds none of the bytes that the set's clean
// probes find (see ListedSet); if so, it is copied to `to`, with up to 16 bytes more
// written past it. A text of up to 16 bytes is tested and copied as one block, which
// its padding holds; the bytes past the text are masked off. One of up to 32 is tested
// as two blocks that overlap.
template <const ListedSet& Set>
[[gnu::always_inline]] inline bool PutIfClean(char* to, const util::PaddedText& in) {
  const std::size_t n = in.size();
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data()));
  if (n <= 16) {
    if ((BlockHits<Set, true>(head) & ((1u << n) - 1)) != 0) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
    return true;
  }
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + n - 16));
  if ((BlockHits<Set, true>(head) | BlockHits<Set, true>(tail)) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
  return true;
}
#endif

// `around.before` as it stands, then `Escape` for a whole text, then, if `WritesAfter`,
// `around.after`. With `Set`, the set of bytes that `Escape` changes (it writes a text
// without them as it stands), a text of up to 32 bytes is first tested and copied as
// blocks (see PutIfClean), as are the texts around it.
//
// That path makes no call but a last one, so that the function keeps no registers of
// its caller's: the room is taken only when it is there already, a `before` of over 16
// bytes is copied last, behind the text, and an `after` of over 32 bytes
// takes the general case. A text that the test does not pass goes to EscapeShortAround
// where `EscapeChar` is given, else to the general case.
template <TextEscaper Escape, const ListedSet* Set, auto EscapeChar, bool WritesAfter>
void WholeText(const Surround& around, const util::PaddedText& in, Output& out) {
#ifdef __SSE2__
  if constexpr (Set != nullptr) {
    const util::PaddedText& before = around.before;
    const std::size_t n = in.size();
    const std::size_t lead = before.size();
    const std::size_t trail = WritesAfter ? around.after.size() : 0;
    if (n <= 32 && (!WritesAfter || trail <= 32) && out.HasRoom(lead + 32 + (WritesAfter ? 32 : 0))) {
      char* const to = out.End();
      char* const text = to + lead;
      if (lead <= 16) {
        Output::PutWhole(to, before);  // may run 16 bytes on, over where the text goes
      }
      if (PutIfClean<*Set>(text, in)) {
        if constexpr (WritesAfter) PutUpTo32(text + n, around.after, trail);
        out.Commit(text + n + trail);
        if (lead > 16) Output::Put(to, before.data(), lead);  // exact: the text stays
        return;
      }
    }
    if constexpr (!std::is_null_pointer_v<decltype(EscapeChar)>) {
      EscapeShortAround<Escape, *Set, EscapeChar, WritesAfter>(around, in, out);
      return;
    }
  }
#endif
  BeforeThenEscape<Escape, WritesAfter>(around, in, out);
}

// The routines of a step that starts from a text: the plain one, and those that also
// write the action's texts around it. Each step is listed once, so that all agree.
struct StepRoutines {
  TextEscaper plain = nullptr;
  WholeTextEscaper whole = nullptr;
  WholeTextEscaper wholeWithAfter = nullptr;
};

// `Set` and `EscapeChar`, when given, are those of the Transform that `Escape` runs.
template <TextEscaper Escape, const ListedSet* Set = nullptr, auto EscapeChar = nullptr>
constexpr StepRoutines Routines() {
  return {Escape, WholeText<Escape, Set, EscapeChar, false>, WholeText<Escape, Set, EscapeChar, true>};
}

constexpr std::size_t kStepCount = static_cast<std::size_t>(Step::Elide) + 1;

constexpr std::array<StepRoutines, kStepCount> kStepRoutines = [] {
  std::array<StepRoutines, kStepCount> table{};
  auto set = [&](Step step, StepRoutines routines) { table[static_cast<std::size_t>(step)] = routines; };
  set(Step::Html, Routines<EscapeHtml<Output>, &kHtmlSet, HtmlEntity>());
  set(Step::HtmlUnquoted, Routines<EscapeHtmlUnquoted<Output>>());
  set(Step::UrlFilter, Routines<FilterUrl<Output>>());
  set(Step::UrlNormalize, Routines<NormalizeUrl<Output>, &kUrlEncodeSet, PercentEncode>());
  set(Step::UrlQuery, Routines<EscapeUrlQueryInAttribute>());
  set(Step::JsString, Routines<EscapeJsString<Output>, &kJsSet, JsEscapeChar>());
  set(Step::JsRegexp, Routines<EscapeJsRegexp<Output>>());
  set(Step::CssValue, Routines<FilterCss<Output>>());
  set(Step::CssString, Routines<EscapeCssString<Output>>());
  return table;  // JsValue and Elide have none
}();

const StepRoutines& RoutinesOf(Step step) { return kStepRoutines[static_cast<std::size_t>(step)]; }

}  // namespace

TextEscaper StepEscaper(Step step) { return RoutinesOf(step).plain; }

WholeTextEscaper OnePassEscaper(const Escaping& escaping, bool writesAfter) {
  auto is = [&](std::initializer_list<Step> steps) {
    return std::equal(steps.begin(), steps.end(), escaping.steps.begin(), escaping.steps.begin() + escaping.count);
  };
  StepRoutines routines;
  if (is({Step::UrlNormalize, Step::Html})) {
    routines = Routines<NormalizeUrlInAttribute, &kUrlInAttributeSet, PercentEncodeOrEntity>();
  } else if (is({Step::UrlFilter, Step::UrlNormalize, Step::Html})) {
    routines = Routines<FilterUrlInAttribute>();
  } else if (is({Step::UrlQuery, Step::Html})) {
    routines = Routines<EscapeUrlQueryInAttribute>();
  } else if (escaping.count == 1) {
    routines = RoutinesOf(escaping.steps[0]);
  }
  return writesAfter ? routines.wholeWithAfter : routines.whole;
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
