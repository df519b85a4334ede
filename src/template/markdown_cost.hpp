#pragma once
// What rendering a Markdown text would cost the installed cmark-gfm (0.29.0.gfm.6), which
// takes time that grows with the square of a paragraph's, a line's or a word's length
// for a few constructs, and fills every row of a table up to the header's width:
//   - "<?", "<!" followed by a letter, and "<![CDATA[": each searches its paragraph for
//     its end;
//   - every link formed walks back over the image openers ("![") left open before it;
//   - "www." searches the rest of its word, and "@" (more quickly) its word;
//   - a table's rows, each as long as its header, cost time with the square of its width.
// The estimate is an upper bound for those, made in one pass over the text: a paragraph
// is taken to run to the next blank line, a table's width to be the most "|" of any of
// its lines. Prose, code and tables of sensible width come nowhere near the limits.
#include <cstdint>
#include <string_view>

namespace tmpl {

struct MarkdownCost {
  std::uint64_t steps = 0;        // bytes looked at, beyond a pass or two over the text
  std::uint64_t table_cells = 0;  // cells the tables could be filled up to

  // Whether the library may be given the text: well under a second, and output of a few
  // tens of megabytes at most.
  bool Affordable() const { return steps <= 100'000'000 && table_cells <= 2'000'000; }
};

MarkdownCost EstimateMarkdownCost(std::string_view markdown);

}  // namespace tmpl
