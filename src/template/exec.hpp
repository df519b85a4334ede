#pragma once
// Runs an escaped template with a data value, writing into a sink as it goes.
#include "template/escape.hpp"
#include "template/sink.hpp"
#include "template/value.hpp"

namespace tmpl {

// Readies escaped trees for execution: a text node followed by an action or a branch is
// folded into that node, which writes it first, and one left after an action into the
// action, which writes it last, sparing a node each; each {{template}} is pointed at the
// tree it runs. The map must not change afterwards.
void PrepareForExecution(TreeMap& trees);

// Runs a tree of a prepared map. Output is passed to `sink` in pieces of a few
// kilobytes while the template runs, and whatever was produced before a failure is
// passed on before the error returns.
util::Status ExecuteTree(const Tree& tree, Sink& sink, const Value& data);

}  // namespace tmpl
