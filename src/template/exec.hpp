#pragma once
// Runs an escaped template with a data value, writing into a sink as it goes.
#include "template/escape.hpp"
#include "template/sink.hpp"
#include "template/value.hpp"

namespace tmpl {

// Readies escaped trees for execution: a text node followed by an action or a branch is
// folded into that node, which writes it first, sparing a node per action.
void FoldTexts(TreeMap& trees);

// Output is passed to `sink` in pieces of a few kilobytes while the template runs, and
// whatever was produced before a failure is passed on before the error returns.
util::Status ExecuteTree(const TreeMap& trees, const Tree& tree, Sink& sink, const Value& data);

}  // namespace tmpl
