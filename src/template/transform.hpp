#pragma once
// The loop that all escaping routines share: it copies the runs of bytes that need no
// escaping as they stand and hands each other byte (or UTF-8 sequence) to the routine's
// own writer, through a pointer into room reserved at the end of the output.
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

namespace tmpl::detail {

// The routines write through a pointer into room reserved at the end of the output, and
// then keep what they wrote.
inline char* Reserve(Output& out, std::size_t n) { return out.Reserve(n); }
inline void Commit(Output& out, const char* end) { out.Commit(end); }
inline char* Reserve(std::string& out, std::size_t n) {
  const std::size_t size = out.size();
  out.resize(size + n);
  return out.data() + size;
}
inline void Commit(std::string& out, const char* end) { out.resize(static_cast<std::size_t>(end - out.data())); }

template <std::size_t N>
inline char* Put(char* to, const char (&text)[N]) {
  std::memcpy(to, text, N - 1);
  return to + N - 1;
}
inline char* Put(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

// No escaping routine writes more than this for one byte of input. (HtmlEntity stores
// a word of 8 bytes, of which it keeps at most 6; the room that TransformPieces reserves
// past a piece's last byte takes the rest.)
inline constexpr std::size_t kMaxGrowth = 6;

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
      const char* const block_end = p + n;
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
          CopyShort(to, p, static_cast<std::size_t>(block_end - p));
        }
      }
      if (multibyte) continue;
      to += block_end - p;
      p = block_end;
    }
    Commit(out, to);
  }
}

#ifdef __SSE2__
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

}  // namespace tmpl::detail
