#pragma once
// The parse tree of one template. The parser builds it; the escaper copies it once per
// HTML context the template is used in, filling in how each action's output is escaped;
// the executor walks the copies.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "template/funcs.hpp"
#include "template/output.hpp"
#include "template/value.hpp"
#include "util/padded_text.hpp"

namespace tmpl {

struct Pipeline;

// One name of a field chain, with the place (in bytes, see Value::FieldAt) at which the
// last record searched held it: the records that one action meets mostly share a shape,
// so the guess spares a search by name. Templates run on many threads at once, so the
// guess is a relaxed atomic; a stale or clobbered guess costs only the search.
struct FieldName : Value::Key {
  FieldName(std::string_view n) : Value::Key(n) {}  // NOLINT: the parser builds chains from names
  FieldName(const FieldName& other) : Value::Key(other), offset(other.offset.load(std::memory_order_relaxed)) {}
  FieldName& operator=(const FieldName& other) {
    Value::Key::operator=(other);
    offset.store(other.offset.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // The field of `record` so named, or nullptr. Forced inline: GCC keeps it out of line
  // at -O2, and the call costs about as much as the lookup.
  [[gnu::always_inline]] const Value* In(const Value& record) const {
    if (const Value* found = record.FieldAt(offset.load(std::memory_order_relaxed), *this)) return found;
    return Relearn(record);
  }

  mutable std::atomic<std::uint32_t> offset{0};

 private:
  // Searches the record by name and keeps where the field stood. Written only when it
  // moves, so that threads running the same template do not keep taking the cache line
  // from each other.
  [[gnu::noinline]] const Value* Relearn(const Value& record) const {
    const std::size_t seen = offset.load(std::memory_order_relaxed);
    std::size_t at = 0;
    const Value* found = record.Find(name, at);
    const std::size_t place = at * sizeof(Value::Field);
    // A place beyond what the guess holds is not kept: cut short, it could fall inside a field.
    if (found != nullptr && place != seen && place <= UINT32_MAX) {
      offset.store(static_cast<std::uint32_t>(place), std::memory_order_relaxed);
    }
    return found;
  }
};

// One argument of a command.
struct Operand {
  enum class Kind { Dot, Nil, Literal, Field, Variable, Function, Pipe };
  Kind kind = Kind::Dot;
  Value literal;                         // Literal
  std::string name;                      // Variable ("$x", "$") or Function name
  const Function* function = nullptr;    // Function
  std::shared_ptr<const Pipeline> pipe;  // Pipe: a parenthesised pipeline
  std::vector<FieldName> fields;         // field chain applied to the operand's value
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

// A plain path as the executor reads it: where the operand's chain of field names starts
// and how long it is, kept in the node, so that a lookup goes straight to the names.
// `plain` is false for every other pipeline. Most paths name one field, which `one`
// then gives on its own, so that their lookup takes one test to reach it.
struct FieldPath {
  const FieldName* names = nullptr;  // in the operand, which the pipeline holds
  const FieldName* one = nullptr;
  std::uint32_t count = 0;
  bool plain = false;
};

inline FieldPath PathOf(const Pipeline& pipe) {
  const Operand* op = PlainPath(pipe);
  if (op == nullptr) return {};
  const std::uint32_t count = static_cast<std::uint32_t>(op->fields.size());
  return {op->fields.data(), count == 1 ? op->fields.data() : nullptr, count, true};
}

// How an action's value is made safe for where it lands, applied left to right.
enum class Step : std::uint8_t {
  Html,          // element text, RCDATA, quoted attribute values
  HtmlUnquoted,  // unquoted attribute values
  UrlFilter,     // replaces URLs with schemes other than http, https and mailto
  UrlNormalize,  // percent-encodes what may not appear in a URL
  UrlQuery,      // percent-encodes everything but unreserved characters
  JsValue,       // a JavaScript literal (string, number, boolean, null, array, object)
  JsString,      // the inside of a JavaScript string literal
  JsRegexp,      // the inside of a JavaScript regular expression literal
  CssValue,      // a harmless CSS token, or a marker
  CssString,     // the inside of a CSS string or url()
  Elide,         // inside a comment: nothing is written
};

struct Escaping {
  std::array<Step, 4> steps{};
  std::uint8_t count = 0;
  void Add(Step s) { steps[count++] = s; }
};

struct Node;
using NodeList = std::vector<Node>;

struct TextNode {
  std::string text;
  int line = 0;
};

// Writes a text, escaped, to the output.
using TextEscaper = void (*)(std::string_view, Output&);
// The texts that an action writes around its value: text nodes folded in (see exec.hpp).
struct Surround {
  util::PaddedText before;
  util::PaddedText after;
};
// Writes `around.before` as it stands, then the text escaped, then `around.after` (only
// the routines made for it write `after`). All three texts are padded, which lets short
// ones be read as blocks. One call writes them all, so that the output's end is read and
// stored once.
using WholeTextEscaper = void (*)(const Surround& around, const util::PaddedText& text, Output&);

struct ActionNode {
  std::shared_ptr<const Pipeline> pipe;
  Escaping escaping;              // empty until the escaper has run
  FieldPath path;                 // PathOf(*pipe), filled in by the escaper
  WholeTextEscaper textEscaper = nullptr;  // for a text value, when one pass does the escaping
  Surround texts;
};

struct BranchNode {
  enum class Kind { If, Range, With };
  Kind kind = Kind::If;
  int line = 0;
  std::shared_ptr<const Pipeline> pipe;
  FieldPath path;                 // PathOf(*pipe), filled in by the escaper
  util::PaddedText before;        // text written first: a text node folded in (see exec.hpp)
  NodeList list;
  NodeList elseList;
  // Whether running it can declare variables (in its pipeline or directly in its lists),
  // whose scope then ends with it or with each of its iterations; filled in before
  // execution.
  bool scoped = true;
};

struct Tree;

struct TemplateNode {
  int line = 0;
  std::string name;
  std::shared_ptr<const Pipeline> pipe;  // null: the template runs with null data
  FieldPath path;                        // PathOf(*pipe), filled in by the escaper
  const Tree* target = nullptr;          // the tree that runs, filled in before execution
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
