#pragma once
// The escaping analysis: follows the HTML context through every template of a set and
// produces, for each context a template is used in, a copy whose actions know how
// to escape their values. Copies for contexts other than element text are named
// "name$context"; template calls are pointed at the copy for the caller's context.
#include <functional>
#include <map>
#include <string>

#include "template/node.hpp"
#include "util/error.hpp"

namespace tmpl {

using TreeMap = std::map<std::string, Tree, std::less<>>;

struct EscapedSet {
  TreeMap trees;                                             // the escaped copies
  std::map<std::string, util::Status, std::less<>> status;   // per template: can it run on its own
};

EscapedSet EscapeAll(const TreeMap& parsed);

}  // namespace tmpl
