#include "template/markdown_cost.hpp"

#include <algorithm>
#include <cstddef>

#include "util/ascii.hpp"

namespace tmpl {
namespace {

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
// What the library takes as white space around a word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsBlank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Calls `f` with each line, without its line end ("\n", "\r\n" or "\r").
template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && !IsLineEnd(text[end])) ++end;
    f(text.substr(0, end));
    const bool crlf = text.substr(end).starts_with("\r\n");
    text.remove_prefix(std::min(text.size(), end + (crlf ? 2 : 1)));
  }
}

// The searches for the ends of processing instructions, declarations and CDATA sections,
// each from its start to its end or the end of the run: one pass from the back, which
// keeps where the nearest end of each kind lies.
std::uint64_t RawHtmlSearches(std::string_view run) {
  std::uint64_t steps = 0;
  std::size_t pi_end = run.size();
  std::size_t declaration_end = run.size();
  std::size_t cdata_end = run.size();
  for (std::size_t i = run.size(); i-- > 0;) {
    const std::string_view rest = run.substr(i);
    if (rest.starts_with("?>")) pi_end = i;
    if (rest.starts_with(">")) declaration_end = i;
    if (rest.starts_with("]]>")) cdata_end = i;
    if (rest.starts_with("<?")) {
      steps += pi_end - i;
    } else if (rest.starts_with("<![CDATA[")) {
      steps += cdata_end - i;
    } else if (rest.size() > 2 && rest.starts_with("<!") && IsAsciiAlpha(rest[2])) {
      steps += declaration_end - i;
    }
  }
  return steps;
}

// A run of lines between blank lines, which holds every paragraph and table that it
// touches.
void AddRun(std::string_view run, std::size_t lines, std::size_t widest, MarkdownCost& cost) {
  cost.steps += RawHtmlSearches(run);
  std::uint64_t image_openers = 0;
  std::uint64_t closers = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] == ']') ++closers;
    if (run[i] == '!' && i + 1 < run.size() && run[i + 1] == '[') ++image_openers;
  }
  cost.steps += image_openers * closers;
  const std::uint64_t columns = widest + 1;
  cost.steps += lines * columns * columns;
  cost.table_cells += lines * columns;
}

// Each "www." searches on to the end of its word. Each "@" costs time with the length of
// its word as well, but about a thousand times less a byte (as measured).
std::uint64_t AutolinkSearches(std::string_view text) {
  std::uint64_t steps = 0;
  std::size_t word_start = 0;
  std::uint64_t hosts = 0;  // "www." in the current word
  std::uint64_t ats = 0;    // "@" in the current word
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsSpace(text[i])) {
      const std::uint64_t length = i - word_start;
      steps += hosts * length + ats * length / 1000;
      hosts = ats = 0;
      word_start = i + 1;
    } else if (text[i] == '@') {
      ++ats;
    } else if (util::ascii::StartsWithIgnoreCase(text.substr(i), "www.")) {
      ++hosts;
    }
  }
  return steps;
}

}  // namespace

MarkdownCost EstimateMarkdownCost(std::string_view markdown) {
  MarkdownCost cost;
  cost.steps = AutolinkSearches(markdown);
  const char* run_start = nullptr;
  const char* run_end = nullptr;
  std::size_t lines = 0;
  std::size_t widest = 0;
  auto end_run = [&] {
    if (run_start != nullptr) {
      AddRun(std::string_view(run_start, static_cast<std::size_t>(run_end - run_start)), lines, widest, cost);
    }
    run_start = nullptr;
    lines = widest = 0;
  };
  ForEachLine(markdown, [&](std::string_view line) {
    if (IsBlank(line)) {
      end_run();
      return;
    }
    if (run_start == nullptr) run_start = line.data();
    run_end = line.data() + line.size();
    ++lines;
    widest = std::max(widest, static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')));
  });
  end_run();
  return cost;
}

}  // namespace tmpl
