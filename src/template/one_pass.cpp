// The routines that the executor calls for an action: one step of an escaping, or the
// whole escaping of a text value in one pass together with the texts around it.
#include "template/one_pass.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include "template/context_escapes.hpp"
#include "template/escapers.hpp"
#include "template/transform.hpp"

namespace tmpl {
namespace {

using namespace detail;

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

// The general case of WholeText, out of line.
template <TextEscaper Escape, bool WritesAfter>
[[gnu::noinline]] void BeforeThenEscape(const Surround& around, const util::PaddedText& in, Output& out) {
  out.AppendWhole(around.before);
  Escape(in, out);
  if constexpr (WritesAfter) out.AppendWhole(around.after);
}

#ifdef __SSE2__
// Copies the n <= 32 bytes of a padded text, whose storage holds 16 at least, as one or
// two moves of 16, with no call; may write up to 16 bytes past them.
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
      // The text's storage holds 16 bytes (see util::PaddedText); those past the text are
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
// its storage holds; the bytes past the text are masked off. One of up to 32 is tested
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
// `around.after`. With `Set`, a pointer to the set of bytes that `Escape` changes (it
// writes a text without them as it stands; nullptr, told apart by its type, since the
// address of an inline variable is no constant in every build, for none), a text of up to 32 bytes is first tested and copied as
// blocks (see PutIfClean), as are the texts around it.
//
// That path makes no call but a last one, so that the function keeps no registers of
// its caller's: the room is taken only when it is there already, a `before` of over 16
// bytes is copied last, behind the text, and an `after` of over 32 bytes takes the
// general case. A text that the test does not pass goes to EscapeShortAround where
// `EscapeChar` is given, else to the general case.
template <TextEscaper Escape, auto Set, auto EscapeChar, bool WritesAfter>
void WholeText(const Surround& around, const util::PaddedText& in, Output& out) {
#ifdef __SSE2__
  if constexpr (!std::is_null_pointer_v<decltype(Set)>) {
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
  WholeTextEscaper whole_with_after = nullptr;
};

// `Set` and `EscapeChar`, when given, are those of the Transform that `Escape` runs.
template <TextEscaper Escape, auto Set = nullptr, auto EscapeChar = nullptr>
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

WholeTextEscaper OnePassEscaper(const Escaping& escaping, bool writes_after) {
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
  return writes_after ? routines.whole_with_after : routines.whole;
}

}  // namespace tmpl
