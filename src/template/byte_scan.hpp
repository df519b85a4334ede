#pragma once
// The byte sets of the escaping routines and the scanning of input for their bytes, 16
// at a time where the processor allows: which bytes of a block, a short input or an
// input of up to 64 bytes a routine must look at.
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


namespace tmpl::detail {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char kHex[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence at the start of `s` (which begins with a
// byte >= 0x80), or 0 when it is malformed.
inline std::size_t Utf8Length(std::string_view s, std::uint32_t* code_point = nullptr) {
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
  if (code_point != nullptr) *code_point = cp;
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
inline constexpr std::size_t kMaxProbes = 24;

// A set of bytes given by a short list of printable characters: the list, NUL, every
// byte >= 0x80 and, with `controls`, the other control characters. Its table and its
// probes are built from the same list, so that all ways of testing agree.
//
// A text is tested for holding nothing to escape with `clean_probes`: fewer tests, which
// may also find a few punctuation characters outside the list. A text in which they find
// one takes the exact probes, and is escaped as the list says.
struct ListedSet {
  std::string_view chars;
  bool controls;
  ByteTable table;
  std::array<Probe, kMaxProbes> probes;
  std::size_t probe_count;
  std::array<Probe, kMaxProbes> clean_probes;
  std::size_t clean_probe_count;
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
  set.clean_probes = set.probes;
  set.clean_probe_count = set.probe_count;
  for (std::size_t i = 0; i < set.clean_probe_count; ++i) {
    for (std::size_t j = i + 1; j < set.clean_probe_count; ++j) {
      const Probe a = set.clean_probes[i], b = set.clean_probes[j];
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
      set.clean_probes[i] = merged;
      set.clean_probes[j] = set.clean_probes[--set.clean_probe_count];
      --j;
    }
  }
}

inline constexpr ListedSet MakeSet(std::string_view chars, bool controls) {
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
    set.probes[set.probe_count++] = probe;
  }
  MergeCleanProbes(set);
  return set;
}

// True when the probes find exactly the listed characters among the bytes 1 to 0x7F,
// and the clean probes find them all and only seldom seen ones besides.
constexpr bool ProbesMatchList(const ListedSet& set) {
  for (int c = 1; c < 0x80; ++c) {
    bool probed = false, clean_probed = false;
    for (std::size_t i = 0; i < set.probe_count; ++i) probed = probed || Probed(set.probes[i], c);
    for (std::size_t i = 0; i < set.clean_probe_count; ++i) clean_probed = clean_probed || Probed(set.clean_probes[i], c);
    const bool listed = set.chars.find(static_cast<char>(c)) != std::string_view::npos;
    if (probed != listed || (listed && !clean_probed) || (clean_probed && !listed && !IsSeldomSeen(c))) return false;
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
    ((hit = _mm_or_si128(hit, ProbeHits<Set.clean_probes[I]>(block))), ...);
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
  hit = ListedHits<Set, Clean>(block, hit, std::make_index_sequence<Clean ? Set.clean_probe_count : Set.probe_count>{});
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
inline unsigned TableHits(const char* p, std::size_t n, const ByteTable& table) {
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
inline unsigned Hits(const char* p, std::size_t n) {
  return TableHits(p, n, Table);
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
#endif

}  // namespace tmpl::detail
