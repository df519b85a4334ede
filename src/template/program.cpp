/*
 * Turns escaped parse trees into run lists. `List` converts a node through the `Build` overload
 * for its type, and the one for branches calls `List` again for both of its lists, so nesting is
 * handled by recursion. Calls are resolved by looking names up in the very map being filled, which
 * therefore must hold all its keys before the first list is built.
 */
#include "template/program.hpp"

#include <algorithm>

namespace tmpl {

FieldPath::FieldPath(const Pipeline& pipe) {
  const Operand* op = PlainPath(pipe);
  if (op == nullptr) return;
  names.reserve(op->fields.size());
  for (const std::string& name : op->fields) names.emplace_back(name);
  // Taken once `names` is full, since growing the vector would move the element away.
  one = names.size() == 1 ? names.data() : nullptr;
  plain = true;
}

namespace {

// Looks at the list's own nodes only: a nested branch gets its own `scoped` when it is built.
bool DeclaresVariables(const NodeList& list) {
  return std::any_of(list.begin(), list.end(), [](const Node& node) {
    const auto* action = std::get_if<ActionNode>(&node.v);
    return action != nullptr && action->pipe->declare && !action->pipe->vars.empty();
  });
}

class Builder {
 public:
  explicit Builder(const Program& program) : program_(program) {}

  RunList List(const NodeList& list) {
    // Each text node that precedes an action or a branch is folded into it.
    RunList folded;
    folded.reserve(list.size());
    // For "a", {{.X}}, "b", {{.Y}}, "c" this pass leaves X with "a" before it, Y with "b" before
    // it, and the text "c"; the second pass then hands "c" to Y, so five nodes become two.
    for (const Node& node : list) {
      RunNode run = std::visit([&](const auto& n) { return RunNode{Build(n)}; }, node.v);
      util::PaddedText* before = nullptr;
      if (auto* action = std::get_if<RunAction>(&run.v)) before = &action->texts.before;
      if (auto* branch = std::get_if<RunBranch>(&run.v)) before = &branch->before;
      auto* text = folded.empty() ? nullptr : std::get_if<RunText>(&folded.back().v);
      if (before != nullptr && text != nullptr) {
        *before = std::string(text->text.view()) + std::string(before->view());
        // Must follow the joining above, as it overwrites the node that `text` points into.
        folded.back() = std::move(run);
      } else {
        folded.push_back(std::move(run));
      }
    }
    // A text left after an action (one that no action or branch follows) is folded into
    // the action, which writes it last.
    RunList result;
    result.reserve(folded.size());
    for (RunNode& node : folded) {
      auto* text = std::get_if<RunText>(&node.v);
      auto* action = result.empty() ? nullptr : std::get_if<RunAction>(&result.back().v);
      // Of two texts in a row after an action, the second stays a node of its own, which keeps the
      // output in order.
      if (text != nullptr && action != nullptr && action->texts.after.empty()) {
        action->texts.after = std::move(text->text);
        // The routine was picked before the action had text after it, so it is picked again; an
        // action without one stays without.
        if (action->text_escaper != nullptr) action->text_escaper = OnePassEscaper(action->escaping, true);
      } else {
        result.push_back(std::move(node));
      }
    }
    return result;
  }

 private:
  RunText Build(const TextNode& node) { return {node.text, node.line}; }

  RunAction Build(const ActionNode& node) {
    RunAction run;
    run.pipe = node.pipe;
    run.escaping = node.escaping;
    run.path = FieldPath(*node.pipe);
    run.text_escaper = OnePassEscaper(node.escaping);
    return run;
  }

  RunBranch Build(const BranchNode& node) {
    RunBranch run;
    run.kind = node.kind;
    run.line = node.line;
    run.pipe = node.pipe;
    run.path = FieldPath(*node.pipe);
    run.list = List(node.list);
    run.else_list = List(node.else_list);
    run.scoped = !node.pipe->vars.empty() || DeclaresVariables(node.list) || DeclaresVariables(node.else_list);
    return run;
  }

  RunCall Build(const TemplateNode& node) {
    RunCall run;
    run.line = node.line;
    run.name = node.name;
    run.pipe = node.pipe;
    if (node.pipe) run.path = FieldPath(*node.pipe);
    auto found = program_.find(node.name);
    // Only the address is taken, as the target's `root` may still be empty; that lets templates
    // call themselves or one another.
    run.target = found == program_.end() ? nullptr : &found->second;
    return run;
  }

  const Program& program_;
};

}  // namespace

Program BuildProgram(const TreeMap& escaped) {
  // Every tree is in place before any is built, so that calls can point at them.
  Program program;
  for (const auto& [name, tree] : escaped) program.emplace(name, RunTree{tree.name, tree.source, {}});
  Builder builder(program);
  // Filled in place: std::map keeps its elements where they are, even when the whole map is moved,
  // so targets stay valid.
  for (const auto& [name, tree] : escaped) program.at(name).root = builder.List(tree.root);
  return program;
}

}  // namespace tmpl
