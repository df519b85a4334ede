#pragma once
// The parse tree of one template, as the parser builds it. The escaping analysis copies
// it once per HTML context the template is used in, with its texts as they are to be
// written and each action's escaping filled in; from those copies the set builds the
// form that runs (program.hpp). Nothing here is written during execution.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "template/escaping.hpp"
#include "template/funcs.hpp"
#include "template/value.hpp"

namespace tmpl {

struct Pipeline;

// One argument of a command.
struct Operand {
  enum class Kind { Dot, Nil, Literal, Field, Variable, Function, Pipe };
  Kind kind = Kind::Dot;
  Value literal;                         // Literal
  std::string name;                      // Variable ("$x", "$") or Function name
  const Function* function = nullptr;    // Function
  std::shared_ptr<const Pipeline> pipe;  // Pipe: a parenthesised pipeline
  std::vector<std::string> fields;       // field chain applied to the operand's value
};

// A function call (first operand a function) or a single value.
struct Command {
  std::vector<Operand> operands;
};

// [$a, $b :=|=] command | command ...
struct Pipeline {
  int line = 0;
  std::string text;               // the action's source text, for messages
  bool declare = false;           // ":=" rather than "="
  std::vector<std::string> vars;  // variables declared or assigned
  std::vector<Command> commands;
};

// Most pipelines only name a value of the data: ".", ".Field" or ".A.B". For those this
// gives the operand, whose value can be read in place; for all others nullptr.
inline const Operand* PlainPath(const Pipeline& pipe) {
  if (pipe.commands.size() != 1 || !pipe.vars.empty()) return nullptr;
  const Command& command = pipe.commands.front();
  if (command.operands.size() != 1) return nullptr;
  const Operand& op = command.operands.front();
  return op.kind == Operand::Kind::Dot || op.kind == Operand::Kind::Field ? &op : nullptr;
}

struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
  int line = 0;
};

struct ActionNode {
  std::shared_ptr<const Pipeline> pipe;
  Escaping escaping;  // empty until the escaping analysis has run
};

struct BranchNode {
  enum class Kind { If, Range, With };
  Kind kind = Kind::If;
  int line = 0;
  std::shared_ptr<const Pipeline> pipe;
  NodeList list;
  NodeList else_list;
};

struct TemplateNode {
  int line = 0;
  std::string name;                      // in an escaped copy, the name of the copy it calls
  std::shared_ptr<const Pipeline> pipe;  // null: the template runs with null data
};

struct Node {
  std::variant<TextNode, ActionNode, BranchNode, TemplateNode> v;
};

// One named template: its nodes and the file it came from.
struct Tree {
  std::string name;
  std::string source;
  NodeList root;
};

// True when the tree holds nothing but white space text.
bool IsEmptyTree(const NodeList& list);

}  // namespace tmpl
