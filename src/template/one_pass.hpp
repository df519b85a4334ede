#pragma once
// The escaping routines that the executor calls for an action's value: one step at a
// time, or the whole escaping in one pass together with the texts around the value.
#include <string_view>

#include "template/escaping.hpp"
#include "template/output.hpp"
#include "util/padded_text.hpp"

namespace tmpl {

// Writes a text, escaped, to the output.
using TextEscaper = void (*)(std::string_view, Output&);
// The texts that an action writes around its value: text nodes folded in.
struct Surround {
  util::PaddedText before;
  util::PaddedText after;
};
// Writes `around.before` as it stands, then the text escaped, then `around.after` (only
// the routines made for it write `after`). All three texts are padded, which lets short
// ones be read as blocks. One call writes them all, so that the output's end is read and
// stored once.
using WholeTextEscaper = void (*)(const Surround& around, const util::PaddedText& text, Output&);

// The routine for one step, or nullptr for a step that does not start from a text
// (JsValue) or writes nothing (Elide).
TextEscaper StepEscaper(Step step);
// The routine that carries out `escaping` for a text in one pass, or nullptr when there
// is none or the escaping starts from the value itself; the steps then run in turn.
// With `writes_after`, the routine also writes the text after the value.
WholeTextEscaper OnePassEscaper(const Escaping& escaping, bool writes_after = false);

}  // namespace tmpl
