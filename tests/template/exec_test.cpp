// Parsing and execution: syntax, trim markers, variables, functions, truth and errors.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "template/set.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace {

using tmpl::Value;

// The suites below count on these exact fields. Name, List and Rec have three, three and two
// entries, which the len cases expect, and Empty, Zero, False, Nil and EmptyList are the false
// values that the if, with and range cases need. RunTemplate's default argument calls this again
// for every run, so no run sees another's data.
Value Data() {
  return Value::Record()
      .Set("Name", "Ann")
      .Set("Empty", "")
      .Set("Zero", 0)
      .Set("One", 1)
      .Set("True", true)
      .Set("False", false)
      .Set("Nil", nullptr)
      .Set("Float", 2.5)
      .Set("List", Value::List({"a", "b", "c"}))
      .Set("EmptyList", Value::List())
      .Set("Rec", Value::Record().Set("A", "x").Set("B", Value::Record().Set("C", "deep")));
}

// Parses `text` as the source "t.tmpl" and runs it.
util::Result<std::string> RunTemplate(std::string_view text, const Value& data = Data()) {
  // A new set per call, since a set that has executed takes no further source.
  tmpl::Set set("test");
  // Parse and Execute both give something that tests true on failure. Either error leaves here in
  // the same form, so a caller can't tell from the result alone whether parsing or execution
  // failed.
  if (auto err = set.Parse("t.tmpl", text)) return *err;
  tmpl::StringSink out;
  if (auto err = set.Execute(out, "t.tmpl", data)) return *err;
  return out.text;
}

// The output must equal `want` to the byte, spaces and line breaks included.
struct Case {
  const char* text;
  const char* want;
};

// What a failing case's message shows of it (instead of its bytes).
void PrintTo(const Case& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.text)); }

class Renders : public testing::TestWithParam<Case> {};

// Runs for every Case of the four suites instantiated below. The ASSERT has to come first: a
// failed result holds no text to dereference.
TEST_P(Renders, Output) {
  auto got = RunTemplate(GetParam().text);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, GetParam().want);
}

// Some results turn on one character. In "{{-3}} {{- 3}}" the first minus belongs to the number,
// while the second, followed by a space, trims the blank before it, so -3 and 3 join to "-33". A
// character constant prints as its number ('a' gives 97), "{{range 3}}" counts from 0 to 2, and
// nil prints as nothing.
INSTANTIATE_TEST_SUITE_P(
    Syntax, Renders,
    testing::Values(
        Case{"plain text", "plain text"},
        Case{"{{.Name}}", "Ann"},
        Case{"{{.Rec.B.C}}", "deep"},
        Case{"{{with .Rec}}{{.A}}{{$.Name}}{{end}}", "xAnn"},
        Case{"{{with .Name}}{{.}}{{end}}", "Ann"},
        Case{"{{(.Rec.B).C}}", "deep"},
        Case{"{{if .False}}a{{else if .Zero}}b{{else if .One}}c{{else}}d{{end}}", "c"},
        Case{"{{if .True}}yes{{end}}{{if .False}}no{{end}}", "yes"},
        Case{"[{{if .True}}({{.Name}}){{end}}|{{range .List}}-{{.}}{{end}}|{{with .False}}x{{else}}-{{.Name}}{{end}}]",
             "[(Ann)|-a-b-c|-Ann]"},
        Case{"{{with .Empty}}x{{else}}y{{end}}", "y"},
        // Texts after computed values, numbers and declarations.
        Case{"{{range .List}}[{{len .}}]{{end}}{{.One}}!{{$x := 2}}tail", "[1][1][1]1!tail"},
        Case{"{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "Ann"},
        Case{"{{range .List}}{{.}}{{end}}", "abc"},
        Case{"{{range $i, $e := .List}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
        Case{"{{range $e := .List}}{{$e}}{{end}}", "abc"},
        Case{"{{range .EmptyList}}x{{else}}none{{end}}", "none"},
        Case{"{{range .Nil}}x{{else}}none{{end}}", "none"},
        Case{"{{range $k, $v := .Rec}}{{$k}} {{end}}", "A B "},
        Case{"{{range 3}}{{.}}{{end}}", "012"},
        Case{"{{range .List}}{{$.Name}}{{end}}", "AnnAnnAnn"},
        Case{"a{{/* a comment */}}b", "ab"},
        Case{"a  {{- .Name -}}  \n b", "aAnnb"},
        Case{"a \n{{- /* trimmed comment */ -}}\n b", "ab"},
        Case{"{{-3}} {{- 3}}", "-33"},
        Case{"{{1}} {{2.5}} {{true}} {{\"a\\\"b\"}} {{`r\\n`}} {{'a'}} {{0x1F}} {{1e3}}",
             "1 2.5 true a&#34;b r\\n 97 31 1000"},
        Case{"{{if .Nil}}a{{else}}b{{end}} {{print nil}}", "b "}));

// "=" changes the variable of the enclosing block, ":=" makes a new one that ends with its own
// block. So assigning 2 inside the if leaves 2 after it, while declaring $x as 2 inside the with
// prints 2 there and 1 after it: "21".
INSTANTIATE_TEST_SUITE_P(
    Variables, Renders,
    testing::Values(
        Case{"{{$x := .Name}}{{$x}}", "Ann"},
        Case{"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
        Case{"{{$x := 1}}{{with .Rec}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        Case{"{{if $n := .Name}}{{$n}}{{end}}", "Ann"},
        Case{"{{$r := .Rec}}{{$r.B.C}}", "deep"},
        Case{"{{with $x := .Rec}}{{$x.A}}{{end}}", "x"},
        // A range's variable names an item of the data; assigning to it leaves the data be.
        Case{"{{range $e := .List}}{{$e = \"z\"}}{{$e}}{{end}}{{range .List}}{{.}}{{end}}", "zzzabc"}));

// A piped value becomes the last argument, so "x" piped into printf with "y" gives "y-x". `and`
// stops at the first false value: index .List 10 would fail on three items but isn't reached.
// print puts a space only between two neighbours that are both not text, hence "1 2a3 true". eq
// with several arguments holds if the first equals one of the others. Results are escaped on
// output, so a quote from %q arrives as &#34;.
INSTANTIATE_TEST_SUITE_P(
    Functions, Renders,
    testing::Values(
        Case{"{{.Name | printf \"%s!\"}}", "Ann!"},
        Case{"{{\"x\" | printf \"%s-%s\" \"y\"}}", "y-x"},
        Case{"{{printf \"%d\" (len .List)}}", "3"},
        Case{"{{printf \"%q|%v|%d|%s|%5d|%-3s|%03d|%.1f\" \"a\" .List 3 \"s\" 42 \"l\" 7 2.25}}",
             "&#34;a&#34;|[a b c]|3|s|   42|l  |007|2.2"},
        Case{"{{printf \"%d %s\" \"x\"}}", "%!d(text=x) %!s(MISSING)"},
        Case{"{{printf \"%99999999999d|%.88888888888s\" 7 \"ab\"}}", "%!(BADWIDTH)7|%!(BADPREC)ab"},
        Case{"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 .False}}", "0 2 x false"},
        Case{"{{and .False (index .List 10)}}", "false"},
        Case{"{{not .Empty}} {{not .Name}}", "true false"},
        Case{"{{eq .Name \"Ann\"}} {{eq 1 2 1}} {{eq 1 1.0}} {{eq .Nil nil}} {{ne 1 2}}",
             "true true true true true"},
        Case{"{{lt 1 2.5}} {{le \"a\" \"b\"}} {{gt 2 1}} {{ge 1 1}} {{lt 2 1}}", "true true true true false"},
        Case{"{{len .Name}} {{len .List}} {{len .Rec}}", "3 3 2"},
        Case{"{{index .List 1}} {{index .Rec \"A\"}} {{index .Rec \"B\" \"C\"}} {{index .Rec \"Z\"}}", "b x deep "},
        Case{"{{print 1 2 \"a\" 3 .True}}", "1 2a3 true"},
        Case{"{{println \"a\" 1}}", "a 1\n"},
        Case{"{{urlquery \"a b&c\"}}", "a+b%26c"},
        Case{"{{js \"it's\"}}", "it\\u0027s"},
        // The html function's output is escaped again for where it lands.
        Case{"{{html \"<a>\"}}", "&amp;lt;a&amp;gt;"}));

// A blank definition gives way to one with content, whichever comes first: both "c" cases print x.
// Inside a called template $ is the argument of the call, and the caller's $x and $ are unchanged
// afterwards, as "in1Ann" shows. A call without an argument passes an empty value, so "[{{.}}]"
// gives "[]".
INSTANTIATE_TEST_SUITE_P(
    Definitions, Renders,
    testing::Values(
        Case{"{{define \"a\"}}[{{.}}]{{end}}{{template \"a\" .Name}}", "[Ann]"},
        Case{"{{define \"a\"}}[{{.}}]{{end}}{{template \"a\"}}", "[]"},
        Case{"{{block \"b\" .Name}}({{.}}){{end}}", "(Ann)"},
        Case{"{{define \"c\"}} {{end}}{{define \"c\"}}x{{end}}{{template \"c\"}}", "x"},
        Case{"{{define \"c\"}}x{{end}}{{define \"c\"}}\n {{end}}{{template \"c\"}}", "x"},
        Case{"{{define \"a\"}}{{$}}{{end}}{{$x := 1}}{{template \"a\" \"in\"}}", "in"},
        Case{"{{define \"a\"}}{{$}}{{end}}{{$x := 1}}{{template \"a\" \"in\"}}{{$x}}{{$.Name}}", "in1Ann"}));

// A value and whether a condition should take it as true.
struct Truth {
  Value value;
  bool truth;
};

// Lists and records count by whether they have entries, not by what these hold: a list of one
// empty text is true. A text is false only when empty, so "0" and " " are true.
TEST(Truth, FalseAndTrueValues) {
  const Truth cases[] = {
      {Value(false), false}, {Value(0), false}, {Value(0.0), false}, {Value(), false},
      {Value(""), false}, {Value::List(), false}, {Value::Record(), false},
      {Value(true), true}, {Value(1), true}, {Value(-1), true}, {Value(0.5), true}, {Value("0"), true},
      {Value(" "), true}, {Value::List({""}), true}, {Value::Record().Set("A", 0), true},
  };
  for (const auto& c : cases) {
    // Tests the value directly and through `not`, with the branches swapped the second time, so
    // both halves must print the same letter.
    auto got = RunTemplate("{{if .}}T{{else}}F{{end}}|{{if not .}}F{{else}}T{{end}}", c.value);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.truth ? "T|T" : "F|F") << tmpl::ToText(c.value);
  }
}

TEST(Definitions, RecursionFollowsTheData) {
  // The leaf needs its empty Kids: a record without the field would fail, whereas an empty list
  // gives the range nothing to do and ends the recursion.
  Value leaf = Value::Record().Set("Name", "leaf").Set("Kids", Value::List());
  Value tree = Value::Record()
                   .Set("Name", "root")
                   .Set("Kids", Value::List({leaf, Value::Record().Set("Name", "mid").Set("Kids", Value::List({leaf}))}));
  // "n" writes a name, then calls itself for each kid between the parentheses. The root has a leaf
  // and a "mid" with one leaf of its own, which gives root(leaf()mid(leaf())).
  auto got = RunTemplate("{{define \"n\"}}{{.Name}}({{range .Kids}}{{template \"n\" .}}{{end}}){{end}}{{template \"n\" .}}", tree);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "root(leaf()mid(leaf()))");
}

TEST(Definitions, LaterSourceReplacesUnlessBlank) {
  // Sources are parsed in order into one set. "c" in two.tmpl is only white space and leaves "one"
  // standing, while "d" has content and replaces it. Across sources this is allowed; two
  // definitions with content in a single source are an error, as the Fails cases show.
  tmpl::Set set("page");
  ASSERT_THAT(set.Parse("one.tmpl", "{{define \"c\"}}one{{end}}{{define \"d\"}}one{{end}}"), IsOk());
  ASSERT_THAT(set.Parse("two.tmpl", "{{define \"c\"}} \n\t{{end}}{{define \"d\"}}two{{end}}"), IsOk());
  ASSERT_THAT(set.Parse("main.tmpl", "{{template \"c\"}}-{{template \"d\"}}"), IsOk());
  tmpl::StringSink out;
  ASSERT_THAT(set.Execute(out, "main.tmpl", Value()), IsOk());
  EXPECT_EQ(out.text, "one-two");
}

TEST(Definitions, FailedSourceLeavesTheSetUnchanged) {
  tmpl::Set set("page");
  ASSERT_THAT(set.Parse("one.tmpl", "{{define \"c\"}}one{{end}}"), IsOk());
  // The new "c" is complete before the bad {{if}} is reached, so a parser that stored definitions
  // as it met them would already have replaced the old one.
  EXPECT_TRUE(set.Parse("two.tmpl", "{{define \"c\"}}two{{end}}{{if}}"));
  EXPECT_FALSE(set.Has("two.tmpl"));
  tmpl::StringSink out;
  // A defined template can be executed by its name, just like a source.
  ASSERT_THAT(set.Execute(out, "c", Value()), IsOk());
  EXPECT_EQ(out.text, "one");
}

struct ErrorCase {
  const char* text;
  const char* want;  // a part of the message
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << testing::PrintToString(std::string(c.text)); }

// Takes templates that must fail, while parsing or while executing.
class Fails : public testing::TestWithParam<ErrorCase> {};

TEST_P(Fails, WithMessage) {
  auto got = RunTemplate(GetParam().text);
  // The message dereferences the result only when the assertion fails, which is just when there is
  // a text to show.
  ASSERT_FALSE(got.ok()) << "rendered: " << *got;
  EXPECT_NE(got.error().message.find(GetParam().want), std::string::npos) << got.error().message;
}

// Where a message starts with "t.tmpl:N:", N is the line of the trouble: for a repeated
// definition, that of the second one. Variables end with their branch, so one declared in the if
// part is unknown in the else part. In `printf "%v" len .List` the bare len is a call of its own
// with no arguments; it takes parentheses to give it the list.
INSTANTIATE_TEST_SUITE_P(
    Parse, Fails,
    testing::Values(
        ErrorCase{"{{.Name", "t.tmpl:1: unclosed action"},
        ErrorCase{"a\n{{end}}", "t.tmpl:2: unexpected {{end}}"},
        ErrorCase{"\n{{if .True}}x", "t.tmpl:2: unexpected end of input: {{if}} has no {{end}}"},
        ErrorCase{"{{if .True}}{{else}}{{else}}{{end}}", "second {{else}}"},
        ErrorCase{"\n\n{{nofunc 1}}", "t.tmpl:3: function \"nofunc\" not defined"},
        ErrorCase{"{{$x}}", "t.tmpl:1: undefined variable \"$x\""},
        ErrorCase{"{{with .Rec}}{{$y := 1}}{{end}}{{$y}}", "undefined variable \"$y\""},
        ErrorCase{"{{if .True}}{{$z := 1}}{{else}}{{$z}}{{end}}", "undefined variable \"$z\""},
        ErrorCase{"{{range .List}}{{$w := .}}{{end}}{{$w}}", "undefined variable \"$w\""},
        ErrorCase{"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}", "t.tmpl:2: multiple definition of template \"a\""},
        ErrorCase{"{{len}}", "wrong number of arguments for len"},
        ErrorCase{"{{printf \"%v\" len .List}}", "wrong number of arguments for len: 0"},
        ErrorCase{"{{.Name 1}}", "can't give argument to non-function"},
        ErrorCase{"{{.Name | .Rec}}", "can't give argument to non-function"},
        ErrorCase{"{{\"open}}", "unterminated quoted string"},
        ErrorCase{"{{/* x }}", "unclosed comment"},
        ErrorCase{"{{/* x */ .Name}}", "comment ends before closing delimiter"},
        ErrorCase{"{{template .Name}}", "template needs a quoted template name"},
        ErrorCase{"{{if .True}}{{define \"x\"}}{{end}}{{end}}", "{{define}} inside another template"},
        ErrorCase{"{{nil}}", "nil is not a command"},
        ErrorCase{"{{1x}}", "bad number syntax"},
        ErrorCase{"{{.Name}} {{ # }}", "t.tmpl:1: unexpected \"#\""}));

// These depend on the data or on the run. A missing field is an error here, though index with a
// missing key gives an empty value in the Functions suite. A template that calls itself without
// end must stop with the depth message instead of using up the stack.
INSTANTIATE_TEST_SUITE_P(
    Execute, Fails,
    testing::Values(
        ErrorCase{"\n{{.Missing}}", "t.tmpl:2: executing \"t.tmpl\": can't evaluate field Missing"},
        ErrorCase{"{{.Name.First}}", "can't evaluate field First in a text"},
        ErrorCase{"{{index .List 5}}", "index out of range: 5"},
        ErrorCase{"{{lt .List 1}}", "incompatible types for comparison"},
        ErrorCase{"{{eq .List .List}}", "non-comparable type: list"},
        ErrorCase{"{{len 3}}", "len of integer"},
        ErrorCase{"{{range .Name}}{{end}}", "range can't iterate over text"},
        ErrorCase{"{{define \"x\"}}{{template \"x\"}}{{end}}{{template \"x\"}}", "maximum depth"},
        ErrorCase{"\n{{template \"nope\"}}", "t.tmpl:2: no such template \"nope\""}));

// Blocks, "else if" chains and parentheses nest by recursion: a file that nests them
// thousands deep is refused with a message, not a crash, while a hundred levels work.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Parse, DeepNestingIsRefused) {
  // Each `make` builds a template nested n deep, and `want` is its output at a depth that is
  // allowed. The three shapes are parentheses, blocks and "else if" chains.
  struct {
    std::function<std::string(int)> make;
    const char* want;
  } cases[] = {
      {[](int n) { return "{{" + Repeat("(", n) + ".Name" + Repeat(")", n) + "}}"; }, "Ann"},
      {[](int n) { return Repeat("{{if .True}}", n) + "x" + Repeat("{{end}}", n); }, "x"},
      {[](int n) { return "{{if .False}}" + Repeat("{{else if .False}}", n) + "{{else}}y{{end}}"; }, "y"},
  };
  for (const auto& c : cases) {
    auto shallow = RunTemplate(c.make(100));
    ASSERT_THAT(shallow, IsOk());
    EXPECT_EQ(*shallow, c.want);
    auto deep = RunTemplate(c.make(20000));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().message.find("t.tmpl:1: nested deeper than 500 levels"), std::string::npos)
        << deep.error().message;
  }
}

TEST(Execute, OutputBeforeAFailureIsKept) {
  // Parsing succeeds, because the field is looked up only when there is data. Execution then stops
  // at the action, so the text after it doesn't appear.
  tmpl::Set set("test");
  ASSERT_THAT(set.Parse("t.tmpl", "<p>before</p>{{.Missing}}<p>after</p>"), IsOk());
  tmpl::StringSink out;
  EXPECT_TRUE(set.Execute(out, "t.tmpl", Data()));
  EXPECT_EQ(out.text, "<p>before</p>");
}

// Short pieces are copied in whole words, longer ones otherwise: every length of text
// before a value, of the value (with and without a byte to escape) and of the text
// after it must come out exactly.
TEST(Execute, PiecesOfEveryLengthComeOutWhole) {
  // Makes n letters that run through the alphabet and start over: 28 from 'a' end in "zab".
  // Neighbouring bytes differ, so a shifted or repeated piece shows, and values use capitals to
  // stand apart from the texts.
  auto run = [](std::size_t n, char from) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>(from + i % 26));
    return text;
  };
  // n is the length of the texts before the values and of the values themselves, m that of the
  // last text. 41 by 41 lengths, plain and special, make 3362 runs.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t m = 0; m <= 40; ++m) {
      const std::string text = run(n, 'a'), after = run(m, 'a');
      std::string value = run(n, 'A'), escaped = value;
      // The plain round must come first, since the special one overwrites `value` and `escaped`.
      for (bool special : {false, true}) {
        // With n of 5, "ABCDE" becomes "AB&DE" and should come out as "AB&amp;DE". With n of 1 the
        // last substr starts at the end of the text and is empty, which is allowed. With n of 0
        // there is no byte to replace, so the plain run is repeated.
        if (special && n > 0) {  // one byte to escape, in the middle
          value[n / 2] = '&';
          escaped = value.substr(0, n / 2) + "&amp;" + value.substr(n / 2 + 1);
        }
        auto got = RunTemplate(text + "{{.}}" + text + "{{.}}<" + after + ">", Value(value));
        ASSERT_THAT(got, IsOk());
        EXPECT_EQ(*got, text + escaped + text + escaped + "<" + after + ">") << "lengths " << n << " and " << m;
      }
    }
  }
}

TEST(Execute, UnknownTemplate) {
  tmpl::Set set("test");
  ASSERT_THAT(set.Parse("t.tmpl", "x"), IsOk());
  tmpl::StringSink out;
  // The name is missing from the set itself, so the message names the set and has no source or
  // line, unlike that of a {{template}} action.
  auto err = set.Execute(out, "base", Data());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "no template \"base\" in set \"test\"");
}

// A sink that runs a second template each time it is written to, on the same thread.
class NestingSink : public tmpl::Sink {
 public:
  // Keeps only a reference, so the inner set must outlive the sink.
  explicit NestingSink(const tmpl::Set& inner) : inner_(inner) {}
  // Here true means success, the reverse of Execute, whose result tests true on an error.
  bool Write(std::string_view data) override {
    tmpl::StringSink nested;
    if (inner_.Execute(nested, "inner.tmpl", "x&y")) return false;
    // Adds a bar and the inner output after every write, so `text` also shows how many writes
    // there were.
    text.append(data).append("|").append(nested.text);
    return true;
  }
  std::string text;

 private:
  const tmpl::Set& inner_;
};

TEST(Execute, ASinkMayRunAnotherTemplateWhileItRuns) {
  tmpl::Set inner("inner"), outer("outer");
  ASSERT_THAT(inner.Parse("inner.tmpl", "<b>{{.}}</b>"), IsOk());
  ASSERT_THAT(outer.Parse("outer.tmpl", "<p>{{.}}</p>"), IsOk());
  NestingSink out(inner);
  ASSERT_THAT(outer.Execute(out, "outer.tmpl", "<1>"), IsOk());
  // The single bar means that the whole outer output must arrive in one write. The escaped "<1>"
  // has to survive the inner run, which escapes a value of its own on the same thread.
  EXPECT_EQ(out.text, "<p>&lt;1&gt;</p>|<b>x&amp;y</b>");
}

TEST(Execute, ManyThreadsShareOneSet) {
  tmpl::Set set("test");
  ASSERT_THAT(set.Parse("t.tmpl", "<a href=\"{{.Rec.A}}\">{{range .List}}{{.}}{{end}}</a>"), IsOk());
  // Sized before the threads start, because each one keeps a reference to its element. No two
  // threads write the same element, so no lock is needed, and the elements are read only after the
  // joins.
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (auto& output : outputs) {
    threads.emplace_back([&set, &output] {
      for (int i = 0; i < 200; ++i) {
        tmpl::StringSink out;
        if (set.Execute(out, "t.tmpl", Data())) return;
        output = out.text;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& output : outputs) EXPECT_EQ(output, "<a href=\"x\">abc</a>");
}

// Each action keeps a guess of where its field stands in the records it meets. Records of
// other shapes (the field elsewhere, in a shorter record, after a longer name that starts
// the same) must still give their own field, also while threads that meet the shapes in
// other orders move the guess.
TEST(Execute, RecordsOfEveryShapeGiveTheirOwnField) {
  tmpl::Set set("test");
  ASSERT_THAT(set.Parse("t.tmpl", "{{range .}}{{with .C}}{{.}}{{else}}-{{end}},{{end}}"), IsOk());
  // C stands at position 2, 0, 4, 0, 1 and 1, so a guess taken from one record is often wrong for
  // the next. In the last record "CC" comes just before it. An empty C is false for `with` and
  // prints "-", which tells a field found empty from one that gave another field's value.
  Value shapes = Value::List({
      Value::Record().Set("A", 1).Set("B", 2).Set("C", "c1"),
      Value::Record().Set("C", "c2"),
      Value::Record().Set("A", 1).Set("B", 2).Set("X", 3).Set("Y", 4).Set("C", "c3"),
      Value::Record().Set("C", ""),
      Value::Record().Set("A", 1).Set("C", ""),
      Value::Record().Set("CC", "no").Set("C", "c4"),
  });
  const std::string want = "c1,c2,c3,-,-,c4,";
  // What each shape gives, in the order of `shapes`; the two lists and the count of 6 below must
  // stay in step.
  static constexpr const char* kEach[] = {"c1", "c2", "c3", "-", "-", "c4"};
  // Gives the error's message in place of the output, so that a failed run shows up as a text that
  // differs.
  auto run = [&](const Value& data) {
    tmpl::StringSink out;
    if (auto err = set.Execute(out, "t.tmpl", data)) return err->message;
    return out.text;
  };
  ASSERT_EQ(run(shapes), want);
  std::vector<std::string> outputs(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < outputs.size(); ++t) {
    // `t` is copied because the loop goes on changing it. The rest is shared by reference and
    // lives until the joins below.
    threads.emplace_back([&, t] {
      // Each thread walks the shapes in an order of its own.
      Value mine = Value::List();
      std::string expected;
      for (std::size_t i = 0; i < 6; ++i) {
        // Thread t starts at shape t and wraps around: thread 2 expects "c3,-,-,c4,c1,c2,". Six
        // shapes have six such orders, so threads 6 and 7 walk those of 0 and 1.
        mine.Append(shapes.AsList()[(i + t) % 6]);
        expected += std::string(kEach[(i + t) % 6]) + ",";
      }
      for (int i = 0; i < 300; ++i) {
        std::string got = run(mine);
        if (got != expected) {
          // Stores the first difference for the main thread to report; an element left empty means
          // that all 300 runs matched.
          outputs[t] = got + " instead of " + expected;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& output : outputs) EXPECT_EQ(output, "");
}

TEST(Parse, AfterExecutionIsRefused) {
  tmpl::Set set("test");
  ASSERT_THAT(set.Parse("t.tmpl", "x"), IsOk());
  tmpl::StringSink out;
  ASSERT_THAT(set.Execute(out, "t.tmpl", Value()), IsOk());
  // The first Execute closes the set to new sources, so the result must hold an error although "y"
  // is a valid template. This is why the tests above parse everything they need before they
  // execute.
  EXPECT_TRUE(set.Parse("u.tmpl", "y"));
}

}  // namespace
