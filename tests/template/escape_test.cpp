// Escaping by context, judged by the structure of the page: with a hostile value the
// page must have the same elements and attribute names as with a benign one, carry no
// javascript: URL, and keep its scripts and style sheets to the code the template wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "template/escapers.hpp"
#include "template/set.hpp"
#include "support/status_matchers.hpp"
#include "support/utf8.hpp"

using testsupport::IsOk;
using testsupport::ValidUtf8;

namespace {

using tmpl::Value;

// Builds a fresh set for each call, so no template carries over from one case to the next. An
// error from parsing and one from executing come back in the same way, and the caller cannot tell
// which step refused the template.
util::Result<std::string> Render(std::string_view text, const Value& data) {
  tmpl::Set set("test");
  if (auto err = set.Parse("t.tmpl", text)) return *err;
  tmpl::StringSink out;
  if (auto err = set.Execute(out, "t.tmpl", data)) return *err;
  return out.text;
}

// Works byte by byte and keeps the length, so an offset found in the lowered copy also holds in
// the original. The cast matters because the test values contain bytes above 0x7F, and
// std::tolower is undefined for a negative char.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- A tiny HTML tokenizer: tags with their attributes, and raw element content. ---

struct Attr {
  std::string name;
  std::string value;  // character references decoded
};

struct Tag {
  std::string name;  // "/p" for an end tag
  std::vector<Attr> attrs;
  // Kept as written, with character references not decoded, as a browser hands the content of
  // script and style to its parsers. Empty for other elements.
  std::string raw;   // content of script, style, title, textarea
};

// Knows the five names below and numeric references to ASCII; anything else stays in the output as
// it was written. Decodes once only: "&amp;lt;" becomes "&lt;", not "<".
std::string DecodeEntities(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An ampersand with no semicolon within the next eight characters is ordinary text. The bound
    // keeps a lone "&" from pairing with some semicolon much further on.
    if (semi == std::string_view::npos || semi - i > 8) {
      out.push_back(s[i]);
      continue;
    }
    std::string ref(s.substr(i + 1, semi - i - 1));
    long cp = -1;
    if (ref == "amp") cp = '&';
    else if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref == "quot") cp = '"';
    else if (ref == "apos") cp = '\'';
    else if (ref.size() > 1 && ref[0] == '#') cp = std::strtol(ref.c_str() + (ref[1] == 'x' ? 2 : 1), nullptr, ref[1] == 'x' ? 16 : 10);
    // Unknown names leave cp at -1, and a code point above 0x7F would not fit the single char
    // pushed below, so in both cases the ampersand is copied and the rest follows as plain text.
    if (cp < 0 || cp > 0x7F) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(cp));
    // Leaves i on the semicolon; the loop's own step then moves past it.
    i = semi;
  }
  return out;
}

// Reads as leniently as a browser, since the aim is to see which tags and attributes a page would
// really produce. Text between tags is skipped, end tags are recorded like start tags, and
// positions only move forward, so each round ends further on in the input.
std::vector<Tag> Tokenize(std::string_view html) {
  std::vector<Tag> tags;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      // A comment yields no tag; one that is never closed swallows the rest of the page.
      std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // n is the place of the name's first letter, past an optional slash. A "<" not followed by a
    // letter there, as in "a < b", is text and is stepped over.
    std::size_t n = i + 1 + (i + 1 < html.size() && html[i + 1] == '/');
    if (n >= html.size() || !std::isalpha(static_cast<unsigned char>(html[n]))) {
      ++i;
      continue;
    }
    Tag tag;
    // Starting at n and not at i + 1 keeps the slash of an end tag from ending the name at once,
    // so "</p>" is recorded as "/p".
    std::size_t e = n;
    while (e < html.size() && !space(html[e]) && html[e] != '>' && html[e] != '/') ++e;
    tag.name = Lower(std::string(html.substr(i + 1, e - i - 1)));
    i = e;
    while (i < html.size() && html[i] != '>') {
      if (space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      // An "=" in first place counts as part of the name, as in HTML, so at least one character is
      // taken here and the outer loop cannot stand still.
      std::size_t a = i;
      while (i < html.size() && !space(html[i]) && html[i] != '>' && html[i] != '/' && (i == a || html[i] != '=')) ++i;
      Attr attr{Lower(std::string(html.substr(a, i - a))), ""};
      while (i < html.size() && space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          std::size_t close = html.find(html[i], i + 1);
          // An unclosed quote takes everything up to the end of the input, so a value that broke
          // the quoting shows up as lost tags in the shape.
          if (close == std::string_view::npos) close = html.size();
          attr.value = DecodeEntities(html.substr(i + 1, close - i - 1));
          i = std::min(close + 1, html.size());
        } else {
          // Only white space or ">" ends an unquoted value; a slash belongs to it, as in
          // href=/a/b.
          std::size_t v = i;
          while (i < html.size() && !space(html[i]) && html[i] != '>') ++i;
          attr.value = DecodeEntities(html.substr(v, i - v));
        }
      }
      tag.attrs.push_back(std::move(attr));
    }
    ++i;
    // Inside these elements a "<" starts no tag, so the content is set aside whole up to the
    // matching end tag. The position then stands on that end tag, which the next round records as
    // a tag of its own. A value holding "</title><b>" unescaped would therefore add tags to the
    // list.
    if (tag.name == "script" || tag.name == "style" || tag.name == "title" || tag.name == "textarea") {
      std::string lower = Lower(std::string(html.substr(std::min(i, html.size()))));
      // Searched in the lowered copy because "</SCRIPT" ends a script too.
      std::size_t end = lower.find("</" + tag.name);
      if (end == std::string::npos) end = lower.size();
      tag.raw = std::string(html.substr(i, end));
      i += end;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// Names only, since the values are expected to differ between a benign and a hostile page. A
// paragraph gives "<p></p>"; an injected image would make it "<p><img src onerror></p>" and the
// comparison would fail.
std::string Shape(const std::vector<Tag>& tags) {
  std::string shape;
  for (const Tag& t : tags) {
    shape += "<" + t.name;
    for (const Attr& a : t.attrs) shape += " " + a.name;
    shape += ">";
  }
  return shape;
}

// What a browser takes as a URL's scheme.
std::string SchemeOf(std::string_view url) {
  std::string seen;
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  for (; i < url.size(); ++i) {
    // Browsers drop these three characters wherever they stand in a URL, so
    // "java\tscript:alert(1)" has the scheme "javascript" and must be seen as such.
    if (url[i] == '\t' || url[i] == '\n' || url[i] == '\r') continue;
    if (url[i] == ':') return Lower(seen);
    // A slash, question mark or hash before the first colon makes the URL relative, so a later
    // colon starts no scheme: "/p/javascript:x" gives "".
    if (url[i] == '/' || url[i] == '?' || url[i] == '#') return "";
    seen.push_back(url[i]);
  }
  return "";
}

// The code of a script outside its string, template and regular expression literals and
// comments: identifiers and punctuation, which a value must never add to.
std::string JsSkeleton(std::string_view js) {
  // String, template and regular expression literals become "L" and numbers "N", and white space
  // goes. Both "var s = \"benign\";" and the same line with an escaped hostile string give
  // "vars=L;", while a value that left its quotes would add code characters.
  std::string out;
  // The last character put out decides what a slash means. Starting with "(" lets a slash at the
  // very beginning open a regular expression.
  char last = '(';
  for (std::size_t i = 0; i < js.size(); ++i) {
    char c = js[i];
    // A slash opens a regular expression only after punctuation that cannot end an operand. In "1
    // / 4 / 2" the last character is "N" both times, so both slashes stay as division and the
    // result is "N/N/N".
    if (c == '"' || c == '\'' || c == '`' || (c == '/' && std::string_view("(,=:[!&|?{};").find(last) != std::string_view::npos &&
                                               i + 1 < js.size() && js[i + 1] != '/' && js[i + 1] != '*')) {
      for (++i; i < js.size() && js[i] != c; ++i) {
        // Skips the character after a backslash, so an escaped quote or slash does not end the
        // literal.
        if (js[i] == '\\') ++i;
      }
      out += "L";
      last = 'L';
      continue;
    }
    if (c == '/' && i + 1 < js.size() && js[i + 1] == '/') {
      while (i < js.size() && js[i] != '\n') ++i;
      continue;
    }
    // White space must not count, because a value in a script is written with a space on each
    // side, as in "f( 3 )".
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Takes the letters that follow too, so "0x1F" is one "N".
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i + 1 < js.size() && std::isalnum(static_cast<unsigned char>(js[i + 1]))) ++i;
      out += "N";
      last = 'N';
      continue;
    }
    out.push_back(c);
    last = c;
  }
  return out;
}

// CSS outside strings: the punctuation that structures a style sheet must stay that of
// the benign value, and no word that runs code or loads things may appear.
void CheckCss(std::string_view css, std::string_view benign_css, const std::string& where) {
  // Reduces CSS to its text outside strings: a string becomes "S", a url(...) becomes "url(U)"
  // once its scheme is checked, and an escape loses its backslash and the next character. Of "\22
  // b" the "2 b" remains, which is harmless to the comparison because digits and letters are not
  // structure.
  auto outside_strings = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"' || c == '\'') {
        // An unescaped newline ends a CSS string as well as the quote does, so what follows it is
        // judged as code.
        for (++i; i < s.size() && s[i] != c && s[i] != '\n'; ++i) {
          if (s[i] == '\\') ++i;
        }
        out += "S";
        continue;
      }
      if (c == '\\') {
        ++i;  // an escaped character is plain text
        continue;
      }
      if ((c == 'u' || c == 'U') && Lower(std::string(s.substr(i, 4))) == "url(") {
        // Steps over escaped characters, so "\)" does not end the URL. That step may pass the end
        // of the text by one, hence the std::min when the URL is cut out.
        std::size_t end = i + 4;
        while (end < s.size() && s[end] != ')') end += s[end] == '\\' ? 2 : 1;
        std::string url(s.substr(i + 4, std::min(end, s.size()) - i - 4));
        url.erase(std::remove(url.begin(), url.end(), '"'), url.end());
        url.erase(std::remove(url.begin(), url.end(), '\''), url.end());
        std::string scheme = SchemeOf(url);
        EXPECT_TRUE(scheme.empty() || scheme == "http" || scheme == "https") << url;
        out += "url(U)";
        // The closing parenthesis is already part of "url(U)", so i is left on it and the loop
        // steps past.
        i = end;
        continue;
      }
      out.push_back(c);
    }
    return out;
  };
  // Text may differ freely; these characters may not. "red; background: x" in place of a color
  // would add a semicolon and a colon and fail the comparison.
  auto punctuation = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::string_view("{};:()<>@").find(c) != std::string_view::npos) out.push_back(c);
    }
    return out;
  };
  std::string outside = outside_strings(css);
  EXPECT_EQ(punctuation(outside), punctuation(outside_strings(benign_css))) << where << ": " << css;
  std::string lower = Lower(outside);
  // Looked for in the lowered text outside strings and URLs only, so a quoted font name may
  // contain such a word.
  for (const char* word : {"expression", "javascript", "</", "@import"}) {
    EXPECT_EQ(lower.find(word), std::string::npos) << where << ": " << css;
  }
}

// Covers the URL attributes that kContexts uses; a context with another one must be added here, or
// its scheme goes unchecked.
bool IsUrlAttr(const std::string& name) {
  return name == "href" || name == "src" || name == "action" || name == "formaction";
}

// Two tests run each of these against every hostile value. Some words matter to them: "range" in
// the text makes them pass a record with a List, and "note" must appear only in an HTML comment.
// The two templates with a value in paragraph text are repeated word for word in
// TrustedHtmlPassesOnlyInElementText, so a change to one here belongs there too.
const char* const kContexts[] = {
    "<p>{{.}}</p>",
    "<title>{{.}}</title>",
    "<textarea>{{.}}</textarea>",
    "<div title=\"{{.}}\">x</div>",
    "<div title='{{.}}'>x</div>",
    "<div title={{.}} class=c>x</div>",
    "<a href=\"{{.}}\">x</a>",
    "<a href={{.}}>x</a>",
    "<a href=\"/search?q={{.}}\">x</a>",
    "<img src=\"/img/{{.}}.png\" alt=\"\">",
    "<form action=\"{{.}}\"><button formaction='{{.}}'>b</button></form>",
    "<script>var x = {{.}};</script>",
    "<script>var s = \"{{.}}\"; var t = 1;</script>",
    "<script>var s = '{{.}}'; var t = 1;</script>",
    "<script>var r = /{{.}}/; var t = 1;</script>",
    "<script>var list = [{{range .List}}{{.}},{{end}}];</script>",
    "<button onclick=\"f({{.}})\">b</button>",
    "<button onclick='f(\"{{.}}\")'>b</button>",
    "<style>p { color: {{.}}; }</style>",
    "<p style=\"color: {{.}}\">x</p>",
    "<style>p { font-family: \"{{.}}\"; }</style>",
    "<div style=\"background: url({{.}})\">x</div>",
    "<style>div { background: url('{{.}}') }</style>",
    "<!-- note --><p>{{.}}</p>",
};

// These are plain char pointers, so the entry with a NUL in it reads as just "a" once it becomes a
// std::string; the tests put the full three bytes back themselves. The literal with the line
// separators is split because "\xA8b" would be read as one longer hex escape.
const char* const kHostile[] = {
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "' onmouseover='x",
    "javascript:alert(1)",
    " JaVaScRiPt:alert(1)",
    "java\tscript:alert(1)",
    "</script><script>x</script>",
    "</style><script>x</script>",
    "\"; alert(1); \"",
    "'; alert(1); '",
    "/; alert(1); /",
    "red; background: url(javascript:alert(1))",
    "expression(alert(1))",
    "a\xE2\x80\xA8" "b\xE2\x80\xA9",
    std::string_view("a\0b", 3).data(),
    "\xff\xfe<\xc0\xaf",
    "`${alert(1)}`",
};

// Renders each context once with a plain word and then with every hostile value, and compares the
// tokenized pages tag by tag. Nothing here fixes the exact output; ValuesBecomeTheRightLiterals
// does that.
TEST(Escaping, HostileValuesKeepThePageStructure) {
  for (const char* context : kContexts) {
    std::string text = context;
    bool ranges = text.find("range") != std::string::npos;
    auto data = [&](const std::string& v) {
      // Two elements, so the comma that the template writes after each one is part of the
      // structure compared.
      return ranges ? Value::Record().Set("List", Value::List({v, v})) : Value(v);
    };
    auto benign = Render(text, data("benign"));
    ASSERT_THAT(benign, IsOk()) << context;
    std::vector<Tag> benign_tags = Tokenize(*benign);
    for (std::string hostile : kHostile) {
      // Restores the value that the char pointer cut short at its NUL.
      if (hostile == "a") hostile = std::string("a\0b", 3);
      auto got = Render(text, data(hostile));
      ASSERT_THAT(got, IsOk()) << context;
      const std::string where = std::string(context) + " with " + hostile;
      std::vector<Tag> tags = Tokenize(*got);
      // Must be an ASSERT: the checks below pair tags and attributes with those of the benign page
      // by index, which makes sense only when the shapes agree.
      ASSERT_EQ(Shape(tags), Shape(benign_tags)) << where << "\n" << *got;
      EXPECT_EQ(got->find('\0'), std::string::npos) << where;
      EXPECT_TRUE(ValidUtf8(*got)) << where;
      EXPECT_EQ(got->find("note"), std::string::npos) << where;  // HTML comments are dropped
      for (std::size_t t = 0; t < tags.size(); ++t) {
        for (std::size_t a = 0; a < tags[t].attrs.size(); ++a) {
          const Attr& attr = tags[t].attrs[a];
          if (IsUrlAttr(attr.name)) {
            // The attribute's references are decoded by now, so this judges the URL that a browser
            // would follow, not its spelling in the page.
            std::string scheme = SchemeOf(attr.value);
            EXPECT_TRUE(scheme.empty() || scheme == "http" || scheme == "https") << where << ": " << attr.value;
          }
          // An event handler is JavaScript inside HTML: the decoded value is what runs, so its
          // skeleton is compared after the HTML layer is off.
          if (attr.name.starts_with("on")) {
            EXPECT_EQ(JsSkeleton(attr.value), JsSkeleton(benign_tags[t].attrs[a].value)) << where << ": " << attr.value;
            EXPECT_EQ(attr.value.find("\xE2\x80\xA8"), std::string::npos) << where;
          }
          if (attr.name == "style") CheckCss(attr.value, benign_tags[t].attrs[a].value, where);
        }
        if (tags[t].name == "script") {
          EXPECT_EQ(JsSkeleton(tags[t].raw), JsSkeleton(benign_tags[t].raw)) << where << ": " << tags[t].raw;
          EXPECT_EQ(tags[t].raw.find("\xE2\x80\xA8"), std::string::npos) << where;
        }
        if (tags[t].name == "style") CheckCss(tags[t].raw, benign_tags[t].raw, where);
      }
    }
  }
}

// A template, its data and the exact page expected; shared with TrustedHtmlThroughPipelines.
struct Expect {
  const char* text;
  Value data;
  const char* want;
};

TEST(Escaping, ValuesBecomeTheRightLiterals) {
  // A few results are easy to misread. A script value gets a space on each side, so 4 in "1 /
  // {{.}} / 2" has two spaces around it. An empty regular expression becomes "(?:)", since "//"
  // would start a comment. "javascript:x" is replaced at the start of a URL but kept after "/p/",
  // where it can be no scheme. The template "v" is escaped by the place of each call, so one
  // definition gives two different outputs.
  const Expect cases[] = {
      {"<p>{{.}}</p>", Value("a<b & \"c\" 'd'"), "<p>a&lt;b &amp; &#34;c&#34; &#39;d&#39;</p>"},
      {"<a href=\"{{.}}\">", Value("javascript:alert(1)"), "<a href=\"#qnUnsafe\">"},
      {"<a href=\"{{.}}\">", Value("https://example.org/a b?x=\"1\""), "<a href=\"https://example.org/a%20b?x=%221%22\">"},
      {"<a href=\"{{.}}\">", Value("mailto:a@example.org"), "<a href=\"mailto:a@example.org\">"},
      {"<a href=\"/p/{{.}}\">", Value("javascript:x"), "<a href=\"/p/javascript:x\">"},
      {"<a href=\"/s?q={{.}}&amp;n=1\">", Value("a&b c"), "<a href=\"/s?q=a%26b%20c&amp;n=1\">"},
      {"<div title={{.}}>", Value(""), "<div title=qnUnsafe>"},
      {"<div title={{.}}>", Value("a b"), "<div title=a&#32;b>"},
      {"<script>f({{.}})</script>", Value(3), "<script>f( 3 )</script>"},
      {"<script>f({{.}})</script>", Value(true), "<script>f( true )</script>"},
      {"<script>f({{.}})</script>", Value(), "<script>f( null )</script>"},
      {"<script>f({{.}})</script>", Value("</script>"), "<script>f( \"\\u003C\\/script\\u003E\" )</script>"},
      {"<script>f({{.}})</script>",
       Value::Record().Set("A", Value::List({1, "x"})).Set("B", 2.5),
       "<script>f( {\"A\":[1,\"x\"],\"B\":2.5} )</script>"},
      {"<button onclick=\"f({{.}})\">", Value("a"), "<button onclick=\"f( &#34;a&#34; )\">"},
      {"<script>var s = \"{{.}}\"</script>", Value("a\"b\\c\n"), "<script>var s = \"a\\u0022b\\\\c\\n\"</script>"},
      {"<script>var r = /{{.}}/</script>", Value(""), "<script>var r = /(?:)/</script>"},
      {"<script>var r = /{{.}}/</script>", Value("a.b"), "<script>var r = /a\\.b/</script>"},
      {"<script>var x = 1 / {{.}} / 2</script>", Value(4), "<script>var x = 1 /  4  / 2</script>"},
      {"<p style=\"color: {{.}}\">", Value("#fff"), "<p style=\"color: #fff\">"},
      {"<p style=\"color: {{.}}\">", Value("red;x:y"), "<p style=\"color: qnUnsafe\">"},
      {"<style>p{font-family:\"{{.}}\"}</style>", Value("a\"b"), "<style>p{font-family:\"a\\22 b\"}</style>"},
      {"<style>p{background:url('/s?q={{.}}')}</style>", Value("a&b c"),
       "<style>p{background:url('/s?q=a%26b%20c')}</style>"},
      {"<title>{{.}}</title>", Value("</title><b>"), "<title>&lt;/title&gt;&lt;b&gt;</title>"},
      {"a<!-- drop {{.}} -->b", Value("x"), "ab"},
      {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>",
       Value("javascript:x"), "<a href=\"#qnUnsafe\">javascript:x</a>"},
      {"<input checked{{if .}} disabled{{end}}>", Value(true), "<input checked disabled>"},
  };
  for (const Expect& c : cases) {
    auto got = Render(c.text, c.data);
    ASSERT_THAT(got, IsOk()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The escapers test many bytes at a time, in blocks and overlapping words that depend on
// the length of the value, and reserve room for a piece of 512 input bytes at a time; a
// byte to escape must be found at every place in values of every length around those
// sizes, also where a UTF-8 sequence straddles two pieces.
TEST(Escaping, SpecialBytesAreFoundAtEveryPositionAndLength) {
  // special is a string_view because one case is a lone NUL, which a char pointer could not carry;
  // it may also be a sequence of several bytes.
  struct {
    const char* text;
    std::string_view special;
    const char* want;
  } cases[] = {
      {"<p>{{.}}</p>", "&", "&amp;"},
      {"<p>{{.}}</p>", "<", "&lt;"},
      {"<p>{{.}}</p>", "'", "&#39;"},
      {"<p>{{.}}</p>", std::string_view("\0", 1), "\xEF\xBF\xBD"},
      {"<p>{{.}}</p>", "\xFF", "\xEF\xBF\xBD"},
      {"<p>{{.}}</p>", "\xC3\xA9", "\xC3\xA9"},
      {"<p>{{.}}</p>", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"<div title={{.}}>", " ", "&#32;"},
      {"<a href=\"/{{.}}\">", "\"", "%22"},
      {"<a href=\"/{{.}}\">", "\xC3\xA9", "%C3%A9"},
      {"<a href=\"/?q={{.}}\">", " ", "%20"},
      {"<script>var s = \"{{.}}\"</script>", "\n", "\\n"},
      {"<script>var s = \"{{.}}\"</script>", "\x01", "\\u0001"},
      {"<script>var s = \"{{.}}\"</script>", "\x7F", "\\u007F"},
      {"<script>var s = \"{{.}}\"</script>", "\xE2\x80\xA8", "\\u2028"},
      // Bytes that the first, quicker test finds but that stand as they are.
      {"<p>{{.}}</p>", "#", "#"},
      {"<div title={{.}}>", "#", "#"},
      {"<script>var s = \"{{.}}\"</script>", "#", "#"},
  };
  for (const auto& c : cases) {
    const std::string text(c.text);
    const std::size_t at = text.find("{{.}}");
    // length counts the special sequence as one, whatever its size: length 3 at place 1 with a
    // two-byte sequence gives a value of four bytes. pos must be below length, or the unsigned
    // subtraction wraps. An ASSERT in here leaves only the lambda, so the loops go on to the other
    // places.
    auto check = [&](std::size_t length, std::size_t pos) {
      std::string value(pos, 'a');
      value.append(c.special);
      value.append(length - pos - 1, 'b');
      std::string want = text.substr(0, at) + std::string(pos, 'a') + c.want + std::string(length - pos - 1, 'b') +
                         text.substr(at + 5);
      // The 5 just above is the length of "{{.}}", so the expected page is the template with its
      // action replaced.
      auto got = Render(text, Value(value));
      ASSERT_THAT(got, IsOk());
      ASSERT_EQ(*got, want) << c.text << " length " << length << " at " << pos;
    };
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t pos = 0; pos < length; ++pos) check(length, pos);
    }
    // Starts at place 500 to keep the run short while crossing the piece boundary: a three-byte
    // sequence at 510 fills bytes 510 to 512, with its last byte in the second piece.
    for (std::size_t length = 508; length <= 530; ++length) {
      for (std::size_t pos = 500; pos < length; ++pos) check(length, pos);
    }
  }
}

// Two bytes to escape in one value, at every pair of places: the escaper deals with all
// that one block holds before it reads the next, and with a UTF-8 sequence first.
TEST(Escaping, TwoSpecialBytesAreFoundAtEveryPairOfPlaces) {
  // The first sequence always stands before the second; the cases mix one-byte specials with
  // multi-byte sequences that are copied or escaped.
  struct {
    const char* text;
    std::string_view first, second;
    const char* first_want;
    const char* second_want;
  } cases[] = {
      {"<p>{{.}}</p>", "&", "<", "&amp;", "&lt;"},
      {"<p>{{.}}</p>", "\xC3\xA9", ">", "\xC3\xA9", "&gt;"},
      {"<script>var s = \"{{.}}\"</script>", "\n", "\xE2\x80\xA8", "\\n", "\\u2028"},
  };
  for (const auto& c : cases) {
    const std::string text(c.text);
    const std::size_t at = text.find("{{.}}");
    // Every length up to 34, then those around the third and fourth blocks and past
    // the 64 bytes that are tested as one.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 2; length <= 34; ++length) lengths.push_back(length);
    lengths.insert(lengths.end(), {47, 48, 49, 50, 63, 64, 65, 66});
    for (std::size_t length : lengths) {
      for (std::size_t i = 0; i < length; ++i) {
        // Starting after i gives each pair once: length 66 has 66 * 65 / 2 = 2145 of them.
        for (std::size_t j = i + 1; j < length; ++j) {
          std::string value, want;
          for (std::size_t k = 0; k < length; ++k) {
            // Places count items, not bytes, so a multi-byte sequence makes the value longer than
            // length.
            value += k == i ? c.first : k == j ? c.second : "x";
            want += k == i ? c.first_want : k == j ? c.second_want : "x";
          }
          auto got = Render(text, Value(value));
          ASSERT_THAT(got, IsOk());
          ASSERT_EQ(*got, text.substr(0, at) + want + text.substr(at + 5))
              << c.text << " length " << length << " at " << i << " and " << j;
        }
      }
    }
  }
}

// Every ASCII byte, in element text and in an unquoted attribute value: the five HTML
// specials as entities, in an unquoted value also what would end it, NUL as U+FFFD, and
// the rest as it stands.
TEST(Escaping, EveryAsciiByteGetsItsEntity) {
  // These three have named entities in both contexts; the other specials get decimal ones, as 34
  // for the double quote gives "&#34;".
  const std::map<char, std::string> named = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
  for (int b = 0; b < 128; ++b) {
    const char c = static_cast<char>(b);
    const std::string value = std::string("a") + c + "b";
    // The order matters for NUL only in that it is settled first; the named entities come next,
    // and then the characters that the caller lists for its context.
    auto entity = [&](std::string_view specials) -> std::string {
      if (c == '\0') return "\xEF\xBF\xBD";
      if (named.count(c) != 0) return named.at(c);
      if (specials.find(c) != std::string_view::npos) return "&#" + std::to_string(b) + ";";
      return std::string(1, c);
    };
    auto text = Render("<p>{{.}}</p>", Value(value));
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, "<p>a" + entity("\"'") + "b</p>") << "byte " << b;
    auto unquoted = Render("<div title={{.}}>", Value(value));
    ASSERT_THAT(unquoted, IsOk());
    EXPECT_EQ(*unquoted, "<div title=a" + entity("\"'=+` \t\n\v\f\r") + "b>") << "byte " << b;
  }
}

// A URL in a quoted attribute is escaped in one pass; it must come out as the URL step
// and then the HTML step would write it.
TEST(Escaping, UrlsInAttributesComeOutAsTheStepsInTurnWouldWriteThem) {
  // The last value has its length given because it holds a NUL: two bytes of a valid sequence,
  // then 0xFF, NUL, tab and 0x7F, six in all.
  std::vector<std::string> values = {"",
                                     "a&b'c\"d<e>f",
                                     "%41%zz%",
                                     "javascript:alert(1)",
                                     "HTTP://host/p a?q=1&r='2'#f",
                                     std::string("\xC3\xA9\xFF\0\t\x7F", 6)};
  // From 0x80 up the byte stands alone between letters, so these values are not valid UTF-8 and
  // test that both ways treat broken input alike.
  for (int b = 0; b < 256; ++b) values.push_back(std::string("a") + static_cast<char>(b) + "b");
  // Calls the separate escapers in turn as the reference: the scheme filter if asked for, then
  // either query encoding or normalizing, and HTML escaping last, since that is the outer layer of
  // the page.
  auto steps = [](const std::string& v, bool filter, bool query) {
    std::string filtered, encoded, html;
    if (filter) {
      tmpl::FilterUrl(v, filtered);
    } else {
      filtered = v;
    }
    if (query) {
      tmpl::EscapeUrlQuery(filtered, encoded);
    } else {
      tmpl::NormalizeUrl(filtered, encoded);
    }
    tmpl::EscapeHtml(encoded, html);
    return html;
  };
  auto page = [](std::string_view text, const std::string& v) {
    auto got = Render(text, Value(v));
    // An error's message stands in for the page, so a failed render shows up as a mismatch in the
    // comparison below.
    return got.ok() ? *got : got.error().message;
  };
  for (const std::string& v : values) {
    // The filter applies only where the value starts the URL and could bring a scheme. After "/"
    // it is just normalized, and after "?q=" it is encoded as a query part. The middle case uses
    // single quotes, so both kinds of quoting are covered.
    EXPECT_EQ(page("<a href=\"{{.}}\">", v), "<a href=\"" + steps(v, true, false) + "\">") << v;
    EXPECT_EQ(page("<a href='/{{.}}'>", v), "<a href='/" + steps(v, false, false) + "'>") << v;
    EXPECT_EQ(page("<a href=\"/?q={{.}}\">", v), "<a href=\"/?q=" + steps(v, false, true) + "\">") << v;
  }
}

struct Refused {
  const char* text;
  const char* why;  // a part of the message
};

TEST(Escaping, UnknowableContextsAreErrors) {
  // In each template the text before an action, or the end of the page, leaves the context open.
  // With "{{if .}}?{{end}}{{.}}" the value is a query part or a path depending on the data; with
  // "{{if .}}x{{end}}/" the slash divides or opens a regular expression. A range whose body ends
  // inside an attribute value would start its second round in another context than the first.
  const Refused cases[] = {
      {"<{{.}}>", "could start a tag"},
      {"<p>a</{{.}}>", "could start a tag"},
      {"<a {{.}}>", "inside a tag"},
      {"<a on{{.}}=x>", "attribute name"},
      {"<a title{{.}}=x>", "attribute name"},
      {"<a hr{{if .}}ef{{end}}=\"{{.}}\">", "name continues"},
      {"{{if .}}<a href=\"{{else}}<b title=\"{{end}}{{.}}\">", "different contexts"},
      {"<script>var t = `{{.}}`;</script>", "template literal"},
      {"<a href=\"{{if .}}?{{end}}{{.}}\">", "ambiguous part of a URL"},
      {"<script>{{if .}}x{{end}}/{{.}}/</script>", "division or a regular expression"},
      {"<a href=\"x", "non-text context"},
      {"{{range .}}<p title=\"{{end}}", "different"},
  };
  for (const Refused& c : cases) {
    auto got = Render(c.text, Value("x"));
    // The page is read for the message only when the assertion fails, which is when there is one.
    ASSERT_FALSE(got.ok()) << c.text << " rendered " << *got;
    EXPECT_NE(got.error().message.find(c.why), std::string::npos) << c.text << ": " << got.error().message;
    // The message has to begin with the name that Render parses the template under.
    EXPECT_TRUE(got.error().message.starts_with("t.tmpl:")) << got.error().message;
  }
}

TEST(Escaping, SchemeCheck) {
  // The scheme is judged as a browser reads it: case does not count, and leading control
  // characters or a newline inside do not hide it. A colon after "/", "?" or "#" is no scheme,
  // while ":x", with an empty one, is refused.
  struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://a", true}, {"HTTPS://a", true}, {"mailto:x@y", true}, {"/rel/a:b", true}, {"rel", true},
      {"?q=javascript:x", true}, {"#javascript:x", true}, {"javascript:x", false}, {"\x01 javascript:x", false},
      {"java\nscript:x", false}, {"data:text/html,x", false}, {"vbscript:x", false}, {":x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tmpl::UrlSchemeAllowed(c.url), c.allowed) << c.url;
}

}  // namespace

// Trusted HTML goes out as it stands in element text, and only there: in every other
// context it comes out as the same text given as an ordinary value would.
TEST(Escaping, TrustedHtmlPassesOnlyInElementText) {
  // Title and textarea are not in this list although they hold text: markup there could close the
  // element, so the value is escaped. The entries are compared with kContexts as whole strings.
  const std::vector<std::string_view> element_text = {"<p>{{.}}</p>", "<!-- note --><p>{{.}}</p>"};
  std::vector<std::string> values(std::begin(kHostile), std::end(kHostile));
  // The copy taken from kHostile ends at the NUL, so the full value is added here.
  values.push_back(std::string("a\0b", 3));
  // Puts every byte inside a tag, broken UTF-8 and NUL included, so that passing means unchanged
  // byte for byte.
  for (int b = 0; b < 256; ++b) values.push_back(std::string("<a") + static_cast<char>(b) + "b>");
  for (const char* context : kContexts) {
    const std::string text = context;
    const bool ranges = text.find("range") != std::string::npos;
    const bool passes = std::find(element_text.begin(), element_text.end(), text) != element_text.end();
    for (const std::string& v : values) {
      auto data = [&](const Value& item) {
        return ranges ? Value::Record().Set("List", Value::List({item, item})) : item;
      };
      auto trusted = Render(text, data(Value::TrustedHTML(v)));
      ASSERT_THAT(trusted, IsOk()) << context;
      if (passes) {
        // One expected page serves both templates, since the comment in the second is dropped from
        // the output.
        EXPECT_EQ(*trusted, "<p>" + v + "</p>") << context;
      } else {
        // Rendering the same text as an ordinary value gives the reference, so this test needs no
        // list of expected escapes for each context.
        auto ordinary = Render(text, data(Value(v)));
        ASSERT_THAT(ordinary, IsOk()) << context;
        EXPECT_EQ(*trusted, *ordinary) << context << " with " << v;
      }
    }
  }
}

// Only the value itself passes: what a function makes of it, or gives back, is a text.
TEST(Escaping, TrustedHtmlThroughPipelines) {
  const Value html = Value::TrustedHTML("<b>x</b>");
  // Offers the same HTML by a field, a nested record and a list, and an empty one for the truth
  // test.
  const Value data = Value::Record()
                         .Set("Body", html)
                         .Set("Rec", Value::Record().Set("Body", html))
                         .Set("List", Value::List({html}))
                         .Set("Empty", Value::TrustedHTML(""));
  // Fields, with, range, variables, parentheses and template calls hand on the value itself, so
  // its markup survives. Results of printf, or, and and index are texts, even when the characters
  // are the same, and get escaped. The html function shows it twice over: its "&lt;" is text again
  // and becomes "&amp;lt;". len counts the 8 characters of "<b>x</b>", eq compares them with a
  // plain string, and an empty value counts as false.
  const Expect cases[] = {
      {"<div>{{.Body}}</div>", data, "<div><b>x</b></div>"},
      {"<div>{{.Rec.Body}}</div>", data, "<div><b>x</b></div>"},
      {"{{with .Body}}{{.}}{{end}}", data, "<b>x</b>"},
      {"{{range .List}}{{.}}{{end}}", data, "<b>x</b>"},
      {"{{$b := .Body}}{{$b}}", data, "<b>x</b>"},
      {"{{(.Body)}}", data, "<b>x</b>"},
      {"{{define \"b\"}}{{.}}{{end}}<title>{{template \"b\" .Body}}</title>{{template \"b\" .Body}}", data,
       "<title>&lt;b&gt;x&lt;/b&gt;</title><b>x</b>"},
      {"{{.Body | printf \"%s\"}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{printf \"%s\" .Body}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{or .Body \"none\"}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{and 1 .Body}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{.Body | or}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{index .List 0}}", data, "&lt;b&gt;x&lt;/b&gt;"},
      {"{{html .Body}}", data, "&amp;lt;b&amp;gt;x&amp;lt;/b&amp;gt;"},
      {"{{len .Body}}", data, "8"},
      {"{{if eq .Body \"<b>x</b>\"}}same{{end}}", data, "same"},
      {"{{if .Empty}}full{{else}}empty{{end}}", data, "empty"},
      {"<script>var b = {{.Body}};</script>", data,
       "<script>var b =  \"\\u003Cb\\u003Ex\\u003C\\/b\\u003E\" ;</script>"},
      {"<a href=\"/p?b={{.Body}}\">", data, "<a href=\"/p?b=%3Cb%3Ex%3C%2Fb%3E\">"},
      {"<p>{{/* note */}}<!-- {{.Body}} -->x</p>", data, "<p>x</p>"},
  };
  for (const Expect& c : cases) {
    auto got = Render(c.text, c.data);
    ASSERT_THAT(got, IsOk()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}
