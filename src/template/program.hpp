#pragma once
// The form of a set's templates that runs: built once from the escaped parse trees
// (escape.hpp), read by the executor on any number of threads at once. A text node
// followed by an action or a branch is folded into that node, which writes it first, and
// one left after an action into the action, which writes it last, sparing a node each;
// each action knows the routine that escapes a text value in one pass; each template call
// points at the tree it runs; plain paths (".A.B") carry their names ready to be looked
// up.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "template/escape.hpp"
#include "template/node.hpp"
#include "template/one_pass.hpp"
#include "template/value.hpp"
#include "util/padded_text.hpp"

namespace tmpl {

// One name of a field chain, with the place (in bytes, see Value::FieldAt) at which the
// last record searched held it: the records that one action meets mostly share a shape,
// so the guess spares a search by name. Templates run on many threads at once, so the
// guess is a relaxed atomic; a stale or clobbered guess costs only the search.
struct FieldName : Value::Key {
  explicit FieldName(std::string_view n) : Value::Key(n) {}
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

// A plain path (see PlainPath) as the executor reads it: its chain of field names, so
// that a lookup goes straight to them. `plain` is false for every other pipeline. Most
// paths name one field, which `one` then gives on its own, so that their lookup takes
// one test to reach it.
struct FieldPath {
  FieldPath() = default;
  explicit FieldPath(const Pipeline& pipe);
  FieldPath(FieldPath&&) noexcept = default;  // `one` points into `names`, whose storage moves along
  FieldPath& operator=(FieldPath&&) noexcept = default;

  std::vector<FieldName> names;
  const FieldName* one = nullptr;
  bool plain = false;
};

struct RunNode;
using RunList = std::vector<RunNode>;
struct RunTree;

struct RunText {
  util::PaddedText text;
  int line = 0;
};

struct RunAction {
  std::shared_ptr<const Pipeline> pipe;
  Escaping escaping;
  FieldPath path;
  WholeTextEscaper text_escaper = nullptr;  // for a text value, when one pass does the escaping
  Surround texts;
};

struct RunBranch {
  BranchNode::Kind kind = BranchNode::Kind::If;
  int line = 0;
  std::shared_ptr<const Pipeline> pipe;
  FieldPath path;
  util::PaddedText before;  // text written first
  RunList list;
  RunList else_list;
  // Whether running it can declare variables (in its pipeline or directly in its lists),
  // whose scope then ends with it or with each of its iterations.
  bool scoped = true;
};

struct RunCall {
  int line = 0;
  std::string name;
  std::shared_ptr<const Pipeline> pipe;  // null: the template runs with null data
  FieldPath path;
  const RunTree* target = nullptr;  // null when the set has no such template
};

struct RunNode {
  std::variant<RunText, RunAction, RunBranch, RunCall> v;
};

struct RunTree {
  std::string name;
  std::string source;
  RunList root;
};

using Program = std::map<std::string, RunTree, std::less<>>;

// The runnable form of escaped trees. The result must not change afterwards: calls point
// into it.
Program BuildProgram(const TreeMap& escaped);

}  // namespace tmpl
