#pragma once
// Runs a template of a set's program with a data value, writing into a sink as it goes.
#include "template/program.hpp"
#include "template/sink.hpp"
#include "template/value.hpp"

namespace tmpl {

// Runs a tree of a program. Output is passed to `sink` in pieces of a few
// kilobytes while the template runs, and whatever was produced before a failure is
// passed on before the error returns.
util::Status ExecuteTree(const RunTree& tree, Sink& sink, const Value& data);

}  // namespace tmpl
