/*
 * Collects parsed trees by name until the first `Execute`, which escapes them all and builds the
 * program. After that `Parse` refuses new sources, because the program would not include them.
 * Errors found by escaping are kept per template and come back when that template is run.
 */
#include "template/set.hpp"

#include <memory>

#include "template/exec.hpp"
#include "template/parser.hpp"
#include "util/file.hpp"
#include "util/path.hpp"

namespace tmpl {

util::Status Set::Parse(std::string_view template_name, std::string_view text, std::string_view label) {
  if (prepared_.load(std::memory_order_acquire)) {
    return util::Error{"cannot add templates to set \"" + name_ + "\" after it has run"};
  }
  // Parsed in full before `parsed_` is touched, so a syntax error leaves no half-added source.
  auto trees = tmpl::Parse(template_name, text, label.empty() ? template_name : label);
  if (!trees) return trees.error();
  for (Tree& tree : *trees) {
    auto existing = parsed_.find(tree.name);
    if (existing != parsed_.end() && IsEmptyTree(tree.root)) continue;
    // Copied first, because the tree holding the name is moved away in the same call.
    std::string name = tree.name;
    parsed_.insert_or_assign(std::move(name), std::move(tree));
  }
  return std::nullopt;
}

util::Status Set::ParseFile(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return text.error();
  return Parse(util::path::Base(path), *text, path);
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : parsed_) names.push_back(name);
  return names;
}

void Set::Prepare() const {
  // Threads arriving during the first run wait here until the program is complete.
  std::call_once(prepare_once_, [this] {
    EscapedSet escaped = EscapeAll(parsed_);
    status_ = std::move(escaped.status);
    program_ = BuildProgram(escaped.trees);
    prepared_.store(true, std::memory_order_release);
  });
}

util::Status Set::Execute(Sink& out, std::string_view name, const Value& data) const {
  Prepare();
  auto status = status_.find(name);
  if (status == status_.end()) {
    return util::Error{"no template \"" + std::string(name) + "\" in set \"" + name_ + "\""};
  }
  // A stored error is returned before anything is written to `out`.
  if (status->second) return status->second;
  auto tree = program_.find(name);
  if (tree == program_.end()) {
    return util::Error{"no template \"" + std::string(name) + "\" in set \"" + name_ + "\""};
  }
  return ExecuteTree(tree->second, out, data);
}

}  // namespace tmpl
