/*
 * A recursive descent parser over the tokens from Lex. Parsing a list of nodes calls the method
 * for each action, which calls back for the lists inside it, and pipelines, commands and operands
 * nest in the same way through parentheses. Finished definitions go to one flat list of trees,
 * whatever block they stood in, and the file's own tree is added last. Variables and functions are
 * resolved while parsing, so an unknown name is an error before anything runs. The methods share
 * the token position, the line for messages, the nesting depth and the stack of visible variables.
 */
#include "template/parser.hpp"

#include <charconv>
#include <optional>

#include "template/lexer.hpp"

namespace tmpl {

// An empty list counts as empty too. Any action, branch or template call makes a tree non-empty,
// even if it would write nothing.
bool IsEmptyTree(const NodeList& list) {
  for (const Node& node : list) {
    const auto* text = std::get_if<TextNode>(&node.v);
    if (text == nullptr) return false;
    if (text->text.find_first_not_of(" \t\r\n") != std::string::npos) return false;
  }
  return true;
}

namespace {

// How a list of nodes ended.
enum class End { Eof, End, Else };

// Nested blocks, branches and parenthesized pipelines are parsed, escaped and run by
// recursion; past this depth a file is refused rather than allowed to exhaust the stack.
constexpr int kMaxNesting = 500;

// Every method that can fail returns its error at once, and callers pass it up unchanged. The
// state is not repaired after an error, so a parser serves for one Run.
class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view label)
      : tokens_(std::move(tokens)), label_(label) {}

  util::Result<std::vector<Tree>> Run(std::string_view name) {
    // "$" is declared from the start, so templates can use it without a declaration.
    vars_ = {"$"};
    NodeList root;
    auto end = ParseList(root, true);
    if (!end) return end.error();
    // At the outermost level no block is open that an {{end}} or {{else}} could belong to.
    if (*end != End::Eof) return Fail(*end == End::End ? "unexpected {{end}}" : "unexpected {{else}}");
    // If the file also defines a template of its own name, the rule in Add decides: when just
    // white space stands around the definitions, the defined body is kept.
    if (auto err = Add(std::string(name), std::move(root))) return *err;
    return std::move(trees_);
  }

 private:
  // Looking past the end gives the last token, which is Eof because Lex ends with one. The
  // lookahead in ParsePipeline therefore needs no bounds checks.
  const Token& Peek(std::size_t ahead = 0) const {
    std::size_t at = std::min(i_ + ahead, tokens_.size() - 1);
    return tokens_[at];
  }
  // Stays on the last token once it is reached, so repeated calls keep giving Eof. The reference
  // remains valid while parsing goes on, since tokens_ is not changed after construction.
  const Token& Next() {
    const Token& t = tokens_[i_];
    if (i_ + 1 < tokens_.size()) ++i_;
    line_ = t.line;
    return t;
  }
  bool PeekIs(Tok type, std::string_view text = {}) const {
    return Peek().type == type && (text.empty() || Peek().text == text);
  }

  // Names the line of the token taken last. Code that complains about a token it has merely peeked
  // at sets line_ to that token's line first.
  util::Error Fail(std::string_view what) const {
    return util::Error{std::string(label_) + ":" + std::to_string(line_) + ": " + std::string(what)};
  }

  // One level deeper for as long as it lives.
  class Nesting {
   public:
    // The pre-increment yields the counter itself, so depth_ refers to the parser's count and not
    // to a copy. The destructor lowers it on every return, including that of a refused level.
    explicit Nesting(int& depth) : depth_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    // Lists, branches and pipelines each take a level. With the file's list at 1, the k-th nested
    // {{if}} is at 2k and its condition at 2k + 1, so 249 plain ones fit and the condition of the
    // 250th, at 501, is refused.
    bool TooDeep() const { return depth_ > kMaxNesting; }

   private:
    int& depth_;
  };
  util::Error TooDeep() const { return Fail("nested deeper than " + std::to_string(kMaxNesting) + " levels"); }

  // Takes the token only if it has the wanted type; otherwise the position stays and the error
  // names the token's own line.
  std::optional<util::Error> Expect(Tok type, std::string_view context) {
    if (Peek().type != type) {
      line_ = Peek().line;
      return Fail("unexpected " + Describe(Peek()) + " in " + std::string(context));
    }
    Next();
    return std::nullopt;
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::Eof: return "end of input";
      case Tok::Right: return "\"}}\"";
      case Tok::String: return "quoted string";
      default: return "\"" + t.text + "\"";
    }
  }

  // Adds a finished definition, applying the rule for names defined twice.
  std::optional<util::Error> Add(std::string name, NodeList root) {
    for (Tree& tree : trees_) {
      if (tree.name != name) continue;
      if (IsEmptyTree(tree.root)) {
        tree.root = std::move(root);
      } else if (!IsEmptyTree(root)) {
        return Fail("multiple definition of template \"" + name + "\"");
      }
      return std::nullopt;
    }
    trees_.push_back(Tree{std::move(name), std::string(label_), std::move(root)});
    return std::nullopt;
  }

  // Parses nodes into `list` until the input ends or an {{end}} or {{else}} comes. After
  // {{else}} the parser stands just behind the keyword.
  util::Result<End> ParseList(NodeList& list, bool top_level) {
    const Nesting nesting(depth_);
    if (nesting.TooDeep()) return TooDeep();
    while (true) {
      const Token& t = Next();
      switch (t.type) {
        case Tok::Eof: return End::Eof;
        case Tok::Text:
          // A dropped comment or a {{define}} leaves two Text tokens in a row. They are joined
          // into one node, which keeps the line of the first.
          if (!list.empty()) {
            if (auto* prev = std::get_if<TextNode>(&list.back().v)) {
              prev->text += t.text;
              break;
            }
          }
          list.emplace_back().v.emplace<TextNode>(TextNode{t.text, t.line});
          break;
        case Tok::Left: {
          auto end = ParseAction(list, top_level);
          if (!end) return end.error();
          // A value inside the optional means that the action closed this list; an empty one means
          // that the list goes on.
          if (*end) return **end;
          break;
        }
        default: return Fail("unexpected " + Describe(t));
      }
    }
  }

  // After "{{": one action. Gives the list's end for {{end}} and {{else}}.
  util::Result<std::optional<End>> ParseAction(NodeList& list, bool top_level) {
    if (PeekIs(Tok::Ident)) {
      const std::string& word = Peek().text;
      if (word == "end") {
        Next();
        if (auto err = Expect(Tok::Right, "end")) return *err;
        return std::optional<End>(End::End);
      }
      if (word == "else") {
        Next();
        // The "}}" is left unread, since Control must see whether "if" or "with" follows.
        return std::optional<End>(End::Else);
      }
      if (word == "if") return Control(list, BranchNode::Kind::If);
      if (word == "range") return Control(list, BranchNode::Kind::Range);
      if (word == "with") return Control(list, BranchNode::Kind::With);
      if (word == "define") {
        if (!top_level) return Fail("unexpected {{define}} inside another template");
        return Define();
      }
      if (word == "template") return Template(list);
      if (word == "block") return Block(list);
    }
    auto pipe = ParsePipeline("command", Tok::Right, false);
    if (!pipe) return pipe.error();
    ActionNode action;
    action.pipe = std::move(*pipe);
    list.emplace_back().v = std::move(action);
    return std::optional<End>();
  }

  // Entered with the keyword still to be taken. Two marks on the variable stack give the scopes:
  // what the pipeline declares is visible in both lists, what a list declares ends with it. In
  // {{if $x := .A}}...{{else}}{{$x}}{{end}} the second use of $x is therefore valid.
  util::Result<std::optional<End>> Control(NodeList& list, BranchNode::Kind kind) {
    const Nesting nesting(depth_);  // "else if" nests a branch without a list around it
    if (nesting.TooDeep()) return TooDeep();
    const std::string keyword = Next().text;
    BranchNode branch;
    branch.kind = kind;
    branch.line = line_;
    std::size_t scope = vars_.size();
    auto pipe = ParsePipeline(keyword, Tok::Right, kind == BranchNode::Kind::Range);
    if (!pipe) return pipe.error();
    branch.pipe = std::move(*pipe);
    std::size_t after_pipe = vars_.size();
    auto end = ParseList(branch.list, false);
    vars_.resize(after_pipe);  // what the first list declares is not seen by the else list
    if (!end) return end.error();
    if (*end == End::Eof) return Fail("unexpected end of input: {{" + keyword + "}} has no {{end}}");
    if (*end == End::Else) {
      // "else if" and "else with" open a nested branch that shares the {{end}}.
      if (kind != BranchNode::Kind::Range && PeekIs(Tok::Ident) &&
          (Peek().text == "if" || Peek().text == "with")) {
        BranchNode::Kind nested = Peek().text == "if" ? BranchNode::Kind::If : BranchNode::Kind::With;
        // The inner call reads up to and including the shared {{end}}, so none is expected here
        // afterwards. A range does not take this path, and "else if" in it is refused for lacking
        // "}}".
        auto inner = Control(branch.else_list, nested);
        if (!inner) return inner.error();
      } else {
        if (auto err = Expect(Tok::Right, "else")) return *err;
        auto else_end = ParseList(branch.else_list, false);
        if (!else_end) return else_end.error();
        if (*else_end != End::End) {
          return Fail(*else_end == End::Else ? "expected {{end}}, found a second {{else}}"
                                            : "unexpected end of input: {{else}} has no {{end}}");
        }
      }
    }
    // Drops the variables of the pipeline and of the else list together.
    vars_.resize(scope);
    list.emplace_back().v = std::move(branch);
    return std::optional<End>();
  }

  // Skips the keyword and takes the name, which must be a string literal, quoted or raw; it cannot
  // be computed.
  util::Result<std::string> TemplateName(std::string_view keyword) {
    Next();
    if (!PeekIs(Tok::String)) {
      line_ = Peek().line;
      return Fail(std::string(keyword) + " needs a quoted template name");
    }
    return Next().text;
  }

  // The body of a {{define}} or {{block}}, up to its {{end}}, with variables of its own.
  util::Result<NodeList> Body(const std::string& keyword) {
    // A body is run as a template by itself, so it must not see the variables around it. The outer
    // stack is set aside and put back before the result is looked at.
    std::vector<std::string> outer = std::move(vars_);
    vars_ = {"$"};
    NodeList body;
    auto end = ParseList(body, false);
    vars_ = std::move(outer);
    if (!end) return end.error();
    if (*end != End::End) {
      return Fail(*end == End::Else ? "unexpected {{else}} in " + keyword
                                    : "unexpected end of input: {{" + keyword + "}} has no {{end}}");
    }
    return body;
  }

  // Adds no node to the surrounding list: a definition writes nothing where it stands.
  util::Result<std::optional<End>> Define() {
    auto name = TemplateName("define");
    if (!name) return name.error();
    if (auto err = Expect(Tok::Right, "define")) return *err;
    auto body = Body("define");
    if (!body) return body.error();
    if (auto err = Add(*name, std::move(*body))) return *err;
    return std::optional<End>();
  }

  // Whether a template of that name exists is not checked here, so a call may come before the
  // definition. Without a pipeline the node's pipe stays null.
  util::Result<std::optional<End>> Template(NodeList& list) {
    int line = Peek().line;
    auto name = TemplateName("template");
    if (!name) return name.error();
    TemplateNode node{line, *name, nullptr};
    if (!PeekIs(Tok::Right)) {
      auto pipe = ParsePipeline("template", Tok::Right, false);
      if (!pipe) return pipe.error();
      node.pipe = std::move(*pipe);
    } else {
      // ParsePipeline takes the "}}" itself; without a pipeline it has to be taken here.
      Next();
    }
    list.emplace_back().v = std::move(node);
    return std::optional<End>();
  }

  // Works as a {{define}} and a {{template}} of the same name in one: the body becomes a tree and
  // the list gets a call to it. The pipeline is parsed before Body sets the variables aside, so it
  // can use those of the surrounding template.
  util::Result<std::optional<End>> Block(NodeList& list) {
    int line = Peek().line;
    auto name = TemplateName("block");
    if (!name) return name.error();
    TemplateNode node{line, *name, nullptr};
    if (!PeekIs(Tok::Right)) {
      auto pipe = ParsePipeline("block", Tok::Right, false);
      if (!pipe) return pipe.error();
      node.pipe = std::move(*pipe);
    } else {
      Next();
    }
    auto body = Body("block");
    if (!body) return body.error();
    if (auto err = Add(*name, std::move(*body))) return *err;
    list.emplace_back().v = std::move(node);
    return std::optional<End>();
  }

  // A name declared again in an inner block is on the stack twice; shrinking the stack at the
  // block's end removes the inner entry and leaves the outer one declared.
  bool Declared(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (*it == name) return true;
    }
    return false;
  }

  // [declarations] command ("|" command)*, up to and including `end`.
  util::Result<std::shared_ptr<const Pipeline>> ParsePipeline(std::string_view context, Tok end,
                                                              bool range_vars) {
    const Nesting nesting(depth_);
    if (nesting.TooDeep()) return TooDeep();
    auto pipe = std::make_shared<Pipeline>();
    // Peeked, not taken, so line_ is moved by hand for errors that come before the first Next.
    pipe->line = Peek().line;
    line_ = pipe->line;
    std::size_t first = i_;
    // $x := ..., $x = ..., and in range $i, $e := ...
    if (PeekIs(Tok::Variable)) {
      Tok after = Peek(1).type;
      // The whole pattern is checked before a token is taken, because a variable at the front may
      // just as well be the value itself, as in {{$x}}. A pair is accepted with ":=" and in a
      // range alone.
      bool pair = range_vars && after == Tok::Comma && Peek(2).type == Tok::Variable &&
                  Peek(3).type == Tok::Declare;
      if (after == Tok::Declare || after == Tok::Assign || pair) {
        pipe->vars.push_back(Next().text);
        if (pair) {
          Next();
          pipe->vars.push_back(Next().text);
        }
        pipe->declare = Next().type == Tok::Declare;
        if (!pipe->declare && !Declared(pipe->vars[0])) {
          return Fail("undefined variable \"" + pipe->vars[0] + "\"");
        }
      }
    }
    while (true) {
      // From the second command on, the value of the command before counts as one more argument.
      auto command = ParseCommand(end, !pipe->commands.empty());
      if (!command) return command.error();
      pipe->commands.push_back(std::move(*command));
      if (PeekIs(Tok::Pipe)) {
        Next();
        continue;
      }
      break;
    }
    std::size_t last = i_;
    if (auto err = Expect(end, context)) return *err;
    // Rebuilds the text from the tokens up to, but not including, the closing one. Each run of
    // white space becomes one blank, so "$x   :=  .A" reads "$x := .A", and strings appear decoded
    // between double quotes.
    for (std::size_t k = first; k < last; ++k) {
      const Token& t = tokens_[k];
      if (k > first && t.space_before) pipe->text.push_back(' ');
      pipe->text += t.type == Tok::String ? "\"" + t.text + "\"" : t.text;
    }
    // Declared only after the commands are parsed, so that in "$x := $x" the right side means an
    // earlier $x, and is an error if there is none.
    if (pipe->declare) {
      for (const auto& v : pipe->vars) vars_.push_back(v);
    }
    return std::shared_ptr<const Pipeline>(std::move(pipe));
  }

  // Collects operands up to `end` or "|", neither of which is taken, and then checks the argument
  // counts, so that a wrong call is reported at parse time.
  util::Result<Command> ParseCommand(Tok end, bool piped) {
    Command command;
    while (!PeekIs(end) && !PeekIs(Tok::Pipe)) {
      // Catches a closing token of the wrong kind, such as "}}" inside parentheses or ")" without
      // an opening one, and input that ends early.
      if (PeekIs(Tok::Eof) || PeekIs(Tok::Right) || PeekIs(Tok::RParen)) {
        line_ = Peek().line;
        return Fail("unexpected " + Describe(Peek()) + " in operand");
      }
      // Operands must be set apart by white space. A field chain joined to a variable or a ")"
      // does not get here, as ParseOperand has taken it already.
      if (!command.operands.empty() && !Peek().space_before) {
        line_ = Peek().line;
        return Fail("missing space before " + Describe(Peek()));
      }
      auto operand = ParseOperand();
      if (!operand) return operand.error();
      command.operands.push_back(std::move(*operand));
    }
    if (command.operands.empty()) {
      line_ = Peek().line;
      return Fail("missing value for command");
    }
    const Operand& head = command.operands.front();
    // For ".A | f 1" the second command has the operands f and 1, which gives 2 - 1 + 1 = 2
    // arguments.
    const std::size_t args = command.operands.size() - 1 + (piped ? 1 : 0);
    if (head.kind == Operand::Kind::Function) {
      const Function& f = *head.function;
      if (static_cast<int>(args) < f.min_args ||
          (f.max_args >= 0 && static_cast<int>(args) > f.max_args)) {
        return Fail("wrong number of arguments for " + std::string(f.name) + ": " + std::to_string(args));
      }
    } else if (args > 0) {
      return Fail("can't give argument to non-function");
    }
    // A function named as an argument is called with no arguments of its own.
    for (std::size_t i = 1; i < command.operands.size(); ++i) {
      const Operand& arg = command.operands[i];
      // To pass arguments to such a function, the call has to be put in parentheses, which makes
      // it a Pipe operand.
      if (arg.kind == Operand::Kind::Function && arg.function->min_args > 0) {
        return Fail("wrong number of arguments for " + std::string(arg.function->name) + ": 0");
      }
    }
    // As an argument nil is accepted; alone it would give the command no typed value.
    if (head.kind == Operand::Kind::Nil && command.operands.size() == 1) {
      return Fail("nil is not a command");
    }
    return command;
  }

  // Takes one token, or a whole parenthesised pipeline, and then a field chain joined to it. The
  // chain goes into `fields` in both forms: ".A.B" fills it directly, "$x.A" adds to a Variable
  // operand.
  util::Result<Operand> ParseOperand() {
    const Token& t = Next();
    Operand op;
    switch (t.type) {
      case Tok::Dot: op.kind = Operand::Kind::Dot; break;
      case Tok::Nil: op.kind = Operand::Kind::Nil; break;
      case Tok::Bool:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.text == "true");
        break;
      case Tok::String:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.text);
        break;
      case Tok::Char: {
        op.kind = Operand::Kind::Literal;
        // A character constant is an integer, its code point: 'a' is 97.
        op.literal = Value(static_cast<std::int64_t>(DecodeChar(t.text)));
        break;
      }
      case Tok::Number: {
        auto number = ParseNumber(t.text);
        if (!number) return Fail("bad number syntax: " + t.text);
        op.kind = Operand::Kind::Literal;
        op.literal = *number;
        break;
      }
      case Tok::Field:
        op.kind = Operand::Kind::Field;
        SplitFields(t.text, op.fields);
        break;
      case Tok::Variable:
        if (!Declared(t.text)) return Fail("undefined variable \"" + t.text + "\"");
        op.kind = Operand::Kind::Variable;
        op.name = t.text;
        break;
      case Tok::Ident: {
        const Function* f = FindFunction(t.text);
        if (f == nullptr) return Fail("function \"" + t.text + "\" not defined");
        op.kind = Operand::Kind::Function;
        op.name = t.text;
        op.function = f;
        break;
      }
      case Tok::LParen: {
        auto pipe = ParsePipeline("parenthesized pipeline", Tok::RParen, false);
        if (!pipe) return pipe.error();
        // A variable declared in parentheses would otherwise remain on the stack of the
        // surrounding block.
        if (!(*pipe)->vars.empty()) return Fail("declaration inside parentheses");
        op.kind = Operand::Kind::Pipe;
        op.pipe = std::move(*pipe);
        break;
      }
      default: return Fail("unexpected " + Describe(t) + " in operand");
    }
    // A field chain written right after a variable or a closing parenthesis.
    if (PeekIs(Tok::Field) && !Peek().space_before) {
      if (op.kind != Operand::Kind::Variable && op.kind != Operand::Kind::Pipe) {
        line_ = Peek().line;
        return Fail("unexpected " + Describe(Peek()) + " after " + t.text);
      }
      SplitFields(Next().text, op.fields);
    }
    return op;
  }

  // Appends the names without their dots, so ".A.B" adds "A" and "B". The chain must start with a
  // dot, as the lexer's Field tokens do.
  static void SplitFields(std::string_view chain, std::vector<std::string>& out) {
    while (!chain.empty()) {
      chain.remove_prefix(1);  // the "."
      std::size_t dot = chain.find('.');
      out.emplace_back(chain.substr(0, dot));
      chain = dot == std::string_view::npos ? std::string_view() : chain.substr(dot);
    }
  }

  // The code point of a character in UTF-8, chosen by its length: the bytes C3 A9 give (3 << 6) |
  // 0x29 = 0xE9. A single byte stands for its own value, so '\xff' gives 255. The text must not be
  // empty, which the lexer ensures.
  static std::uint32_t DecodeChar(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])); };
    if (s.size() == 1) return b(0);
    if (s.size() == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (s.size() == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }

  // Tries an integer first, then a floating-point number, and accepts either only if it uses up
  // the whole text. So "1e5" fails as an integer at the "e" and becomes a float, and "12abc" is
  // refused by both.
  static std::optional<Value> ParseNumber(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // Sign and "0x" are removed by hand, since std::from_chars takes neither a "+" nor a base
    // prefix.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    }
    std::int64_t i = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i, base);
    // The magnitude is parsed without its sign, so it is at most the largest int64 and negating it
    // cannot overflow. A decimal integer beyond that range goes on to be read as a float.
    if (ec == std::errc() && end == digits.data() + digits.size()) return Value(negative ? -i : i);
    // A hexadecimal number has no floating-point form here, so one that is out of range or
    // malformed is refused.
    if (base == 16) return std::nullopt;
    double f = 0;
    auto [fend, fec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
    if (fec == std::errc() && fend == digits.data() + digits.size()) return Value(negative ? -f : f);
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::string_view label_;
  std::size_t i_ = 0;
  // Line of the token taken last, or one set by hand just before an error.
  int line_ = 1;
  int depth_ = 0;
  // Names visible at the current point, innermost last; blocks end their scope by cutting it back
  // to an earlier size.
  std::vector<std::string> vars_;
  std::vector<Tree> trees_;
};

}  // namespace

// `name` becomes the name of the file's own tree, while `label` appears in messages and as each
// tree's source. Errors from the lexer and the parser have the same form, so callers need not tell
// them apart.
util::Result<std::vector<Tree>> Parse(std::string_view name, std::string_view source,
                                      std::string_view label) {
  auto tokens = Lex(source, label);
  if (!tokens) return tokens.error();
  return Parser(std::move(*tokens), label).Run(name);
}

}  // namespace tmpl
