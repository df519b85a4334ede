#include "template/exec.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include "template/escapers.hpp"
#include "template/one_pass.hpp"
#include "template/funcs.hpp"

namespace tmpl {
namespace {

using util::Error;
using util::Result;
using util::Status;

// A page is passed on once this much of it is ready. A page of up to a response writer's
// buffer thus goes to it in one piece, which it can take whole without a copy; a longer
// one streams in pieces of about this size.
constexpr std::size_t kFlushAt = 8192;
constexpr int kMaxDepth = 1000;  // nested {{template}} calls
const Surround kNoTexts;

// A variable of the running template. A value that outlives the variable's scope (the
// data, a field of it, a range's item) is referred to rather than copied, which would
// cost a reference count; a computed or assigned one is held here.
struct Variable {
  Variable(std::string_view n, const Value& v) : name(n), ref(&v) {}
  Variable(std::string_view n, Value&& v) : name(n), owned(std::move(v)) {}

  const Value& value() const { return ref != nullptr ? *ref : owned; }
  void Assign(const Value& v) {
    owned = v;
    ref = nullptr;
  }

  std::string_view name;  // held by the template's tree
  const Value* ref = nullptr;
  Value owned;
};

// What an execution writes into besides the sink: the output buffer, the variables, and
// the scratch strings of escapings in several steps.
struct Workspace {
  Output buffer{kFlushAt * 2};
  std::vector<Variable> vars;
  std::string first;
  Output steps[2];
};

// Each thread keeps a workspace from one execution to the next, so that a page neither
// allocates one nor starts on cold memory. An execution started while another runs on
// the same thread (from inside a sink) gets one of its own.
struct ThreadWorkspace {
  Workspace workspace;
  bool leased = false;
};
thread_local ThreadWorkspace thread_workspace;
const Value kNull;

// The Visit functions return false on failure, with the failure kept in failure_; the
// hot path then carries a bool rather than a status holding a message.
class Executor {
 public:
  explicit Executor(Sink& sink)
      : sink_(sink),
        workspace_(LeaseWorkspace()),
        buffer_(workspace_.buffer),
        vars_(workspace_.vars),
        first_(workspace_.first),
        steps_(workspace_.steps) {
    buffer_.clear();
  }
  ~Executor() {
    vars_.clear();  // lets go of the values held
    if (leased_) thread_workspace.leased = false;
  }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  Status Run(const RunTree& tree, const Value& data) {
    vars_.emplace_back("$", data);  // refers to the caller's data
    tree_ = &tree;
    const bool ok = Walk(tree.root, data);
    if (!Flush() && ok) failure_ = Error{"writing the output failed"};
    return std::move(failure_);
  }

 private:
  Error At(int line, const std::string& what) const {
    return Error{tree_->source + ":" + std::to_string(line) + ": executing \"" + BaseName(tree_->name) +
                 "\": " + what};
  }
  bool Fail(Error error) {
    failure_ = std::move(error);
    return false;
  }
  static std::string BaseName(const std::string& mangled) { return mangled.substr(0, mangled.find('$')); }

  Workspace& LeaseWorkspace() {
    if (!thread_workspace.leased) {
      thread_workspace.leased = leased_ = true;
      return thread_workspace.workspace;
    }
    return own_.emplace();
  }

  bool Flush() {
    if (buffer_.empty()) return true;
    return sink_.WriteBuffer(buffer_);
  }

  bool Walk(const RunList& list, const Value& dot) {
    for (const RunNode& node : list) {
      if (!Visit(node, dot)) return false;
    }
    return true;
  }
  // Output is passed on after each item of a range and each template call rather than
  // after each node: the buffer then holds at most one item's or one call's texts and
  // values beyond kFlushAt.
  bool FlushIfFull(const RunList& list) { return buffer_.size() < kFlushAt || FlushNow(list); }
  [[gnu::noinline]] bool FlushNow(const RunList& list) {
    if (Flush()) return true;
    return Fail(At(list.empty() ? 0 : LineOf(list.back()), "writing the output failed"));
  }
  static int LineOf(const RunNode& node) {
    if (const auto* action = std::get_if<RunAction>(&node.v)) return action->pipe->line;
    if (const auto* text = std::get_if<RunText>(&node.v)) return text->line;
    if (const auto* branch = std::get_if<RunBranch>(&node.v)) return branch->line;
    return std::get_if<RunCall>(&node.v)->line;
  }

  // A switch rather than std::visit, whose extra checks cost a few instructions a node.
  static_assert(std::is_same_v<decltype(RunNode::v), std::variant<RunText, RunAction, RunBranch, RunCall>>);
  bool Visit(const RunNode& node, const Value& dot) {
    switch (node.v.index()) {
      case 0: return Visit(*std::get_if<RunText>(&node.v), dot);
      case 1: return Visit(*std::get_if<RunAction>(&node.v), dot);
      case 2: return Visit(*std::get_if<RunBranch>(&node.v), dot);
      default: return Visit(*std::get_if<RunCall>(&node.v), dot);
    }
  }

  // A plain path (see PlainPath) is read in place rather than copied. Gives nullptr for
  // every other pipeline, and when a field is missing (the full evaluation then reports
  // it). Inline for the same reason as FieldName::In.
  [[gnu::always_inline]] static const Value* Lookup(const FieldPath& path, const Value& dot) {
    if (path.one != nullptr) return path.one->In(dot);
    if (!path.plain) return nullptr;
    const Value* current = &dot;
    for (auto name = path.names.begin(); name != path.names.end() && current != nullptr; ++name) {
      current = name->In(*current);
    }
    return current;
  }

  bool Visit(const RunText& node, const Value&) {
    buffer_.AppendWhole(node.text);
    return true;
  }

  bool Visit(const RunAction& node, const Value& dot) {
    const Value* direct = Lookup(node.path, dot);
    if (direct != nullptr && node.text_escaper != nullptr && direct->kind() == Value::Kind::Text) {
      node.text_escaper(node.texts, direct->AsText(), buffer_);
      return true;
    }
    return VisitInTurn(node, dot, direct);
  }

  // The texts and the value one after the other.
  [[gnu::noinline]] bool VisitInTurn(const RunAction& node, const Value& dot, const Value* direct) {
    buffer_.AppendWhole(node.texts.before);
    if (!(direct != nullptr ? Write(node, *direct) : Evaluate(node, dot))) return false;
    buffer_.AppendWhole(node.texts.after);
    return true;
  }

  [[gnu::noinline]] bool Evaluate(const RunAction& node, const Value& dot) {
    auto value = EvalPipeline(*node.pipe, dot, true);
    if (!value) return Fail(value.error());
    if (!node.pipe->vars.empty()) return true;
    return Write(node, *value);
  }

  // The value of an action whose text is already written: a computed value, or one
  // that Visit's one-call path does not take (not a text, or several steps).
  bool Write(const RunAction& node, const Value& value) {
    if (node.text_escaper != nullptr && value.kind() == Value::Kind::Text) {
      node.text_escaper(kNoTexts, value.AsText(), buffer_);
      return true;
    }
    return WriteEscaped(node, value);
  }

  bool Visit(const RunBranch& node, const Value& dot) {
    buffer_.AppendWhole(node.before);
    const std::size_t mark = node.scoped ? vars_.size() : 0;
    const bool ok = Branch(node, dot);
    if (node.scoped) DropVariables(mark);
    return ok;
  }

  bool Branch(const RunBranch& node, const Value& dot) {
    if (const Value* direct = Lookup(node.path, dot)) return Branch(node, dot, *direct);
    return EvaluateBranch(node, dot);
  }

  [[gnu::noinline]] bool EvaluateBranch(const RunBranch& node, const Value& dot) {
    auto value = EvalPipeline(*node.pipe, dot, node.kind != BranchNode::Kind::Range);
    if (!value) return Fail(value.error());
    return Branch(node, dot, *value);
  }

  // Inline: most branches are an if or a with, which need no more than this.
  [[gnu::always_inline]] bool Branch(const RunBranch& node, const Value& dot, const Value& value) {
    if (node.kind == BranchNode::Kind::Range) return Range(node, dot, value);
    if (!value.Truth()) return node.else_list.empty() || Walk(node.else_list, dot);
    return Walk(node.list, node.kind == BranchNode::Kind::With ? value : dot);
  }

  [[gnu::noinline]] bool Range(const RunBranch& node, const Value& dot, const Value& value) {
    if (!node.scoped && value.kind() == Value::Kind::List) {
      const Value::Items& items = value.AsList();
      for (const Value& item : items) {
        if (!Walk(node.list, item) || !FlushIfFull(node.list)) return false;
      }
      return !items.empty() || Walk(node.else_list, dot);
    }
    std::size_t count = 0;
    // The key is made only for a range that binds it: `key` gives it.
    auto iteration = [&](auto key, const Value& item) {
      ++count;
      const std::size_t mark = vars_.size();
      const auto& names = node.pipe->vars;
      if (names.size() == 1) vars_.emplace_back(names[0], item);
      if (names.size() == 2) {
        vars_.emplace_back(names[0], Value(key()));
        vars_.emplace_back(names[1], item);
      }
      const bool ok = Walk(node.list, item) && FlushIfFull(node.list);
      DropVariables(mark);
      return ok;
    };
    switch (value.kind()) {
      case Value::Kind::Null: break;
      case Value::Kind::List: {
        std::int64_t i = 0;
        for (const Value& item : value.AsList()) {
          if (!iteration([i] { return Value(i); }, item)) return false;
          ++i;
        }
        break;
      }
      case Value::Kind::Record:
        for (const auto& field : value.AsRecord()) {
          if (!iteration([&field] { return Value(field.first); }, field.second)) return false;
        }
        break;
      case Value::Kind::Int:
        for (std::int64_t i = 0; i < value.AsInt(); ++i) {
          if (!iteration([i] { return Value(i); }, Value(i))) return false;
        }
        break;
      default:
        return Fail(At(node.line, "range can't iterate over " + std::string(KindName(value.kind()))));
    }
    if (count == 0) return Walk(node.else_list, dot);
    return true;
  }

  bool Visit(const RunCall& node, const Value& dot) {
    if (node.target == nullptr) return Fail(At(node.line, "no such template \"" + BaseName(node.name) + "\""));
    // The data is read in place when the pipeline names a value of the caller's data.
    const Value* data = &kNull;
    Value computed;
    if (node.pipe) {
      data = Lookup(node.path, dot);
      if (data == nullptr) {
        auto value = EvalPipeline(*node.pipe, dot, false);
        if (!value) return Fail(value.error());
        computed = std::move(*value);
        data = &computed;
      }
    }
    if (depth_ >= kMaxDepth) return Fail(At(node.line, "exceeded the maximum depth of template calls"));
    // The called template sees only its own variables: its frame starts at its "$".
    const std::size_t caller_frame = frame_;
    const std::size_t mark = vars_.size();
    frame_ = mark;
    vars_.emplace_back("$", *data);
    const RunTree* caller = tree_;
    tree_ = node.target;
    ++depth_;
    const bool ok = Walk(node.target->root, *data) && FlushIfFull(node.target->root);
    --depth_;
    tree_ = caller;
    DropVariables(mark);
    frame_ = caller_frame;
    return ok;
  }

  Result<Value> EvalPipeline(const Pipeline& pipe, const Value& dot, bool bind_vars) {
    Value value;
    for (std::size_t i = 0; i < pipe.commands.size(); ++i) {
      auto result = EvalCommand(pipe, pipe.commands[i], dot, i == 0 ? nullptr : &value);
      if (!result) return result.error();
      value = std::move(*result);
    }
    if (bind_vars && !pipe.vars.empty()) {
      if (pipe.declare) {
        vars_.emplace_back(pipe.vars[0], Value(value));
      } else {
        Variable* slot = FindVariable(pipe.vars[0]);
        if (slot == nullptr) return At(pipe.line, "undefined variable \"" + pipe.vars[0] + "\"");
        slot->Assign(value);
      }
    }
    return value;
  }

  // A function's arguments and result are never trusted HTML: only a value that goes
  // straight from the data to the page can pass unescaped.
  Result<Value> EvalCommand(const Pipeline& pipe, const Command& command, const Value& dot, const Value* piped) {
    const Operand& head = command.operands.front();
    if (head.kind != Operand::Kind::Function) {
      if (piped != nullptr) return At(pipe.line, "can't give argument to non-function");
      return EvalOperand(pipe, head, dot);
    }
    auto result = CallFunction(pipe, command, dot, piped);
    if (!result) return result;
    return Ordinary(std::move(*result));
  }
  static Value Ordinary(Value v) { return v.kind() == Value::Kind::TrustedHTML ? v.Untrusted() : v; }

  Result<Value> CallFunction(const Pipeline& pipe, const Command& command, const Value& dot,
                             const Value* piped) {
    const Operand& head = command.operands.front();
    const Function& f = *head.function;
    const std::size_t argc = command.operands.size() - 1 + (piped != nullptr ? 1 : 0);
    if (f.lazy) {
      // and: the first false argument or the last; or: the first true argument or the last.
      const bool want_true = f.name == "or";
      Value last;
      for (std::size_t i = 0; i < argc; ++i) {
        if (i + 1 < command.operands.size()) {
          auto v = EvalOperand(pipe, command.operands[i + 1], dot);
          if (!v) return v.error();
          last = std::move(*v);
        } else {
          last = *piped;
        }
        if (last.Truth() == want_true) return last;
      }
      return last;
    }
    std::vector<Value> args;
    args.reserve(argc);
    for (std::size_t i = 1; i < command.operands.size(); ++i) {
      auto v = EvalOperand(pipe, command.operands[i], dot);
      if (!v) return v.error();
      args.push_back(Ordinary(std::move(*v)));
    }
    if (piped != nullptr) args.push_back(Ordinary(*piped));
    auto result = f.call(args);
    if (!result) return At(pipe.line, "error calling " + std::string(f.name) + ": " + result.error().message);
    return result;
  }

  Result<Value> EvalOperand(const Pipeline& pipe, const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::Kind::Dot: return EvalFields(pipe, dot, op.fields);
      case Operand::Kind::Nil: return Value();
      case Operand::Kind::Literal: return op.literal;
      case Operand::Kind::Field: return EvalFields(pipe, dot, op.fields);
      case Operand::Kind::Variable: {
        const Variable* v = FindVariable(op.name);
        if (v == nullptr) return At(pipe.line, "undefined variable \"" + op.name + "\"");
        return EvalFields(pipe, v->value(), op.fields);
      }
      case Operand::Kind::Pipe: {
        auto v = EvalPipeline(*op.pipe, dot, false);
        if (!v) return v;
        return EvalFields(pipe, *v, op.fields);
      }
      case Operand::Kind::Function: {
        Command call;
        call.operands.push_back(op);
        return EvalCommand(pipe, call, dot, nullptr);
      }
    }
    return Value();
  }

  Result<Value> EvalFields(const Pipeline& pipe, const Value& receiver, const std::vector<std::string>& fields) {
    const Value* current = &receiver;
    for (const std::string& name : fields) {
      if (current->kind() != Value::Kind::Record) {
        return At(pipe.line, "can't evaluate field " + name + " in a " + std::string(KindName(current->kind())));
      }
      const Value* next = current->Find(name);
      if (next == nullptr) return At(pipe.line, "can't evaluate field " + name + ": the record has no such field");
      current = next;
    }
    return *current;
  }

  // Ends the scope of the variables declared since `mark`.
  void DropVariables(std::size_t mark) { vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end()); }

  Variable* FindVariable(std::string_view name) {
    for (std::size_t i = vars_.size(); i > frame_; --i) {
      if (vars_[i - 1].name == name) return &vars_[i - 1];
    }
    return nullptr;
  }

  static void Apply(Step step, std::string_view in, Output& out) {
    // WriteEscaped has dealt with JsValue and Elide, the steps without a routine.
    if (TextEscaper escape = StepEscaper(step)) escape(in, out);
  }

  // Texts go through the steps as they stand; other values start from their text form
  // (or JavaScript literal) in first_. Each step but the last writes into one of the
  // scratch strings, which keep their room for the whole run; the last appends to the
  // buffer.
  [[gnu::noinline]] bool WriteEscaped(const RunAction& node, const Value& value) {
    const Escaping& escaping = node.escaping;
    if (escaping.count == 0) return Fail(At(node.pipe->line, "action was not escaped"));
    if (value.kind() == Value::Kind::TrustedHTML) {
      if (!escaping.passes_trusted_html) return Write(node, value.Untrusted());
      buffer_.AppendWhole(value.AsText());
      return true;
    }
    if (escaping.steps[0] == Step::Elide) return true;
    std::string_view text;
    std::size_t step = 0;
    if (escaping.steps[0] == Step::JsValue) {
      if (escaping.count == 1) {
        AppendJsValue(value, buffer_);
        return true;
      }
      first_.clear();
      AppendJsValue(value, first_);
      text = first_;
      step = 1;
    } else if (value.kind() == Value::Kind::Text) {
      text = value.AsText();
    } else {
      first_.clear();
      AppendText(value, first_);
      text = first_;
    }
    for (; step + 1 < escaping.count; ++step) {
      Output& out = steps_[step % 2];
      out.clear();
      Apply(escaping.steps[step], text, out);
      text = out.view();
    }
    Apply(escaping.steps[step], text, buffer_);
    return true;
  }

  Sink& sink_;
  bool leased_ = false;
  std::optional<Workspace> own_;
  Workspace& workspace_;
  Output& buffer_;
  std::vector<Variable>& vars_;
  std::string& first_;
  Output (&steps_)[2];
  Status failure_;
  std::size_t frame_ = 0;  // where the running template's variables start in vars_
  const RunTree* tree_ = nullptr;
  int depth_ = 0;
};

}  // namespace

util::Status ExecuteTree(const RunTree& tree, Sink& sink, const Value& data) { return Executor(sink).Run(tree, data); }

}  // namespace tmpl
