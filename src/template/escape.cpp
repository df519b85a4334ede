#include "template/escape.hpp"

#include <set>

#include "template/context.hpp"

namespace tmpl {
namespace {

using util::Error;
using util::Result;

class Escaper {
 public:
  Escaper(const TreeMap& parsed, TreeMap& out) : parsed_(parsed), out_(out) {}

  // Escapes the template `name` for a start in `c`; gives the context where it ends and
  // sets `mangled` to the name of the copy.
  Result<Context> Template(const std::string& name, const Context& c, std::string& mangled) {
    mangled = c == Context{} ? name : name + "$" + c.Key();
    if (auto done = ends_.find(mangled); done != ends_.end()) return done->second;
    if (in_progress_.count(mangled) != 0) {
      // A recursive call: assume it ends where it starts, and check that below.
      assumed_.insert(mangled);
      return c;
    }
    auto found = parsed_.find(name);
    if (found == parsed_.end()) return Error{"no such template \"" + name + "\""};
    Tree copy = found->second;
    copy.name = mangled;
    in_progress_.insert(mangled);
    Result<Context> end = List(copy.root, c, copy);
    in_progress_.erase(mangled);
    if (!end) return end.error();
    if (assumed_.count(mangled) != 0 && !(*end == c)) {
      return Error{copy.source + ": recursive template \"" + name + "\" ends in a different context than it starts"};
    }
    ends_.emplace(mangled, *end);
    out_.insert_or_assign(mangled, std::move(copy));
    return *end;
  }

 private:
  static Error At(const Tree& tree, int line, const std::string& what) {
    return Error{tree.source + ":" + std::to_string(line) + ": " + what};
  }

  Result<Context> List(NodeList& list, Context c, const Tree& tree) {
    for (Node& node : list) {
      Result<Context> next = std::visit([&](auto& n) { return Visit(n, c, tree); }, node.v);
      if (!next) return next.error();
      c = *next;
    }
    return c;
  }

  Result<Context> Visit(TextNode& node, const Context& c, const Tree& tree) {
    std::string written;
    auto next = AdvanceText(c, node.text, &written);
    if (!next) return At(tree, node.line, next.error().message);
    node.text = std::move(written);
    return next;
  }

  Result<Context> Visit(ActionNode& node, const Context& c, const Tree& tree) {
    if (!node.pipe->vars.empty()) return c;  // a declaration writes nothing
    Context after = c;
    auto escaping = EscapingFor(after);
    if (!escaping) {
      return At(tree, node.pipe->line, "cannot escape {{" + node.pipe->text + "}} in " + c.Describe() + ": " +
                                           escaping.error().message);
    }
    node.escaping = *escaping;
    return after;
  }

  Result<Context> Visit(BranchNode& node, const Context& c, const Tree& tree) {
    Result<Context> body(c);
    if (node.kind == BranchNode::Kind::Range) {
      // The body may run any number of times, so it must leave the context as it found
      // it (up to what Join reconciles).
      NodeList original = node.list;
      body = List(node.list, c, tree);
      if (!body) return body;
      auto joined = Join(c, *body);
      if (!joined) return At(tree, node.line, "{{range}} " + joined.error().message);
      if (!(*joined == c)) {
        node.list = std::move(original);
        auto again = List(node.list, *joined, tree);
        if (!again) return again;
        if (!(*again == *joined)) return At(tree, node.line, "{{range}} body ends in a different context each time");
      }
      body = *joined;
    } else {
      body = List(node.list, c, tree);
      if (!body) return body;
    }
    auto otherwise = List(node.else_list, c, tree);
    if (!otherwise) return otherwise;
    auto joined = Join(*body, *otherwise);
    if (!joined) return At(tree, node.line, joined.error().message);
    return joined;
  }

  Result<Context> Visit(TemplateNode& node, const Context& c, const Tree& tree) {
    std::string mangled;
    auto end = Template(node.name, c, mangled);
    if (!end) {
      const std::string& message = end.error().message;
      // Errors from inside the called template already name their place.
      if (message.starts_with("no such template")) return At(tree, node.line, message);
      return end;
    }
    node.name = std::move(mangled);
    return end;
  }

  const TreeMap& parsed_;
  TreeMap& out_;
  std::map<std::string, Context> ends_;
  std::set<std::string> in_progress_;
  std::set<std::string> assumed_;
};

}  // namespace

EscapedSet EscapeAll(const TreeMap& parsed) {
  EscapedSet result;
  for (const auto& [name, tree] : parsed) {
    // Each template is analysed by a fresh escaper, so that one template's failure
    // leaves no half-made copies behind for the others.
    TreeMap trees;
    Escaper escaper(parsed, trees);
    std::string mangled;
    auto end = escaper.Template(name, Context{}, mangled);
    if (!end) {
      result.status.emplace(name, end.error());
      continue;
    }
    if (!(*end == Context{})) {
      result.status.emplace(name, Error{tree.source + ": template \"" + name + "\" ends in a non-text context: " +
                                        end->Describe()});
      continue;
    }
    result.status.emplace(name, std::nullopt);
    for (auto& [n, t] : trees) result.trees.insert_or_assign(n, std::move(t));
  }
  return result;
}

}  // namespace tmpl
