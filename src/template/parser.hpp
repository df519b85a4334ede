#pragma once
// Builds the trees of one template source: its whole text as the template `name`, and
// one tree for every {{define}} and {{block}} in it.
#include <string_view>
#include <vector>

#include "template/node.hpp"
#include "util/error.hpp"

namespace tmpl {

// `label` names the source in messages ("index.tmpl:3: unexpected {{end}}"). A name
// defined twice with content in one source is an error; a definition that holds only
// white space gives way to the other.
util::Result<std::vector<Tree>> Parse(std::string_view name, std::string_view source,
                                      std::string_view label);

}  // namespace tmpl
