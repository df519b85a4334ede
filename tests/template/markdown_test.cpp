// Markdown from members' pages: what the HTML may hold whatever they write, what their
// Markdown becomes, and bodies on which the library is slow or deep.
#include "template/markdown.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/status_matchers.hpp"
#include "support/utf8.hpp"
#include "template/escapers.hpp"
#include "template/set.hpp"

using testsupport::IsOk;
using testsupport::ValidUtf8;

namespace {

using tmpl::MarkdownToHTML;

// Every "<" of the HTML starts an element of the few that Markdown makes, with the
// attributes it gives them, or the library's note on left-out HTML; every address is
// http, https, mailto or relative. Texts carry their "<" as "&lt;", so there is no other.
void ExpectOnlyMarkdownMarkup(const std::string& html, const std::string& body) {
  // Built once, on the first call; closing tags are looked up under the same names. The comparison
  // is by exact bytes, so an element written in capitals would fail here.
  static const std::set<std::string> kElements = {
      "p",   "h1",         "h2", "h3", "h4", "h5",    "h6",    "em",    "strong", "del", "a",  "img", "code",
      "pre", "blockquote", "ul", "ol", "li", "table", "thead", "tbody", "tr",     "th",  "td", "hr",  "br"};
  static const std::set<std::string> kAttributes = {"href", "src", "alt", "title", "align", "start", "class"};
  const std::string where = "body " + testing::PrintToString(body) + " gave " + html;
  EXPECT_EQ(html.find('\0'), std::string::npos) << where;
  EXPECT_TRUE(ValidUtf8(html)) << where;
  // The search resumes one byte past the "<" just handled, not past the tag's end. Attribute
  // values are checked below to hold no "<", so for sound HTML the next hit is the next tag.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::string_view rest = std::string_view(html).substr(at + 1);
    // Must come before the name is read: "!" is not alphanumeric, so the note would give an empty
    // name and fail the lookup.
    if (rest.starts_with("!-- raw HTML omitted -->")) continue;
    std::size_t i = rest.starts_with("/") ? 1 : 0;
    const std::size_t name_start = i;
    while (i < rest.size() && std::isalnum(static_cast<unsigned char>(rest[i]))) ++i;
    ASSERT_TRUE(kElements.count(std::string(rest.substr(name_start, i - name_start))) != 0) << where;
    while (i < rest.size() && rest[i] != '>') {
      if (rest[i] == ' ' || rest[i] == '/') {
        ++i;
        continue;
      }
      // The name is all that stands before the next =", so an attribute without a value cannot
      // slip by: <a onclick href="/x"> would yield the name "onclick href", which is not in
      // kAttributes.
      const std::size_t eq = rest.find("=\"", i);
      ASSERT_NE(eq, std::string_view::npos) << where;
      const std::string name(rest.substr(i, eq - i));
      const std::size_t close = rest.find('"', eq + 2);
      ASSERT_NE(close, std::string_view::npos) << where;
      const std::string_view value = rest.substr(eq + 2, close - eq - 2);
      EXPECT_TRUE(kAttributes.count(name) != 0) << name << " in " << where;
      EXPECT_EQ(value.find_first_of("<>\""), std::string_view::npos) << where;
      if (name == "href" || name == "src") {
        EXPECT_TRUE(tmpl::UrlSchemeAllowed(value)) << value << " in " << where;
      }
      i = close + 1;
    }
  }
}

struct Case {
  std::string body;
  std::string want;  // the whole HTML
};

// Each body is checked twice, first against its exact HTML and then against the general rule,
// which thereby tests the expected texts too. A link whose address is refused keeps its label, and
// a refused image its alternative text, so only the address is lost.
TEST(Markdown, HostileBodiesComeOutInert) {
  // Bodies with a NUL carry their length, since construction from a char pointer would stop at the
  // first one; the 19 counts both NULs of that body. Some literals are split after a hex escape
  // because the escape takes in each hex digit that follows, so an unsplit "\xBDb" would be read
  // as one escape.
  const Case cases[] = {
      {"<script>alert(1)</script>", "<!-- raw HTML omitted -->\n"},
      {"a <script>alert(1)</script>",
       "<p>a <!-- raw HTML omitted -->alert(1)<!-- raw HTML omitted --></p>\n"},
      {"<img src=x onerror=alert(1)>", "<!-- raw HTML omitted -->\n"},
      {"a <img src=x onerror=alert(1)>", "<p>a <!-- raw HTML omitted --></p>\n"},
      {"<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
       "<p><!-- raw HTML omitted -->x<!-- raw HTML omitted --></p>\n"},
      {"<iframe src=\"https://e.org\"></iframe> <svg onload=alert(1)>", "<!-- raw HTML omitted -->\n"},
      {"[x](javascript:alert(1))", "<p>x</p>\n"},
      {"[x](JaVaScRiPt:alert(1))", "<p>x</p>\n"},
      {"[x]( javascript:alert(1) )", "<p>x</p>\n"},
      {"[x](java&#x09;script:alert(1))", "<p>x</p>\n"},
      {"[x](java&Tab;script:alert(1))", "<p>x</p>\n"},
      {"[x](&#106;avascript:alert(1))", "<p>x</p>\n"},
      {"[x](javascript&colon;alert(1))", "<p>x</p>\n"},
      {"[x](javascript\\:alert(1))", "<p>x</p>\n"},
      {"[x](<\x01javascript:alert(1)>)", "<p>x</p>\n"},
      {"[x](<java\nscript:alert(1)>)", "<p>[x](&lt;java\nscript:alert(1)&gt;)</p>\n"},
      {"[x](%6Aavascript:alert(1))", "<p>x</p>\n"},
      {"[x](vbscript:msgbox(1))", "<p>x</p>\n"},
      {"[x](file:///etc/passwd)", "<p>x</p>\n"},
      {"[x](data:text/html;base64,PHNjcmlwdD4=)", "<p>x</p>\n"},
      {"![x](data:image/png;base64,iVBORw0KGgo=)", "<p>x</p>\n"},
      {"![x *y*](DATA:image/svg+xml,<svg/onload=alert(1)>)", "<p>x <em>y</em></p>\n"},
      {"<javascript:alert(1)>", "<p>javascript:alert(1)</p>\n"},
      {"<JAVASCRIPT:alert(1)>", "<p>JAVASCRIPT:alert(1)</p>\n"},
      {"[x][r]\n\n[r]: javascript:alert(1)", "<p>x</p>\n"},
      {"[r]\n\n[r]: <vbscript:x> \"t\"", "<p>r</p>\n"},
      {"[![a](data:x)](javascript:y)", "<p>a</p>\n"},
      {"[[a](javascript:x)](https://e.org/)", "<p>[a](<a href=\"https://e.org/\">https://e.org/</a>)</p>\n"},
      {"![[a](javascript:x)](https://e.org/i.png)", "<p><img src=\"https://e.org/i.png\" alt=\"a\" /></p>\n"},
      {"| a |\n|---|\n| [x](javascript:1) ~~y~~ |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>x "
       "<del>y</del></td>\n</tr>\n</tbody>\n</table>\n"},
      {"[x](/a \"\\\" onmouseover=\\\"alert(1)\")",
       "<p><a href=\"/a\" title=\"&quot; onmouseover=&quot;alert(1)\">x</a></p>\n"},
      {"```\"><script>alert(1)</script>\nx\n```",
       "<pre><code class=\"language-&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">x\n</code></pre>\n"},
      {std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
      {"a\xFF\xFE"
       "b\xC0\xAF c\xE2\x82",
       "<p>a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD c\xEF\xBF\xBD</p>\n"},
      {std::string("[x\0](java\0script:1)", 19), "<p>x\xEF\xBF\xBD</p>\n"},
  };
  for (const Case& c : cases) {
    const std::string html = MarkdownToHTML(c.body);
    EXPECT_EQ(html, c.want) << testing::PrintToString(c.body);
    ExpectOnlyMarkdownMarkup(html, c.body);
  }
}

TEST(Markdown, WritersMarkdownBecomesHtml) {
  const Case cases[] = {
      {"# Title\n\n## Chapter", "<h1>Title</h1>\n<h2>Chapter</h2>\n"},
      {"*a* **b** _c_ ~~d~~", "<p><em>a</em> <strong>b</strong> <em>c</em> <del>d</del></p>\n"},
      {"| a | b |\n|:--|--:|\n| 1 | 2 |\n| 3 |",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th "
       "align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n"
       "<tr>\n<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n</tr>\n"
       "<tr>\n<td align=\"left\">3</td>\n<td align=\"right\"></td>\n</tr>\n</tbody>\n</table>\n"},
      {"see www.example.org, https://example.org/a?b=1&c=2 and a@example.org",
       "<p>see <a href=\"http://www.example.org\">www.example.org</a>, <a "
       "href=\"https://example.org/a?b=1&amp;c=2\">https://example.org/a?b=1&amp;c=2</a> and <a "
       "href=\"mailto:a@example.org\">a@example.org</a></p>\n"},
      {"<https://example.org>", "<p><a href=\"https://example.org\">https://example.org</a></p>\n"},
      {"```\nif (a < b && c > d) {}\n```",
       "<pre><code>if (a &lt; b &amp;&amp; c &gt; d) {}\n</code></pre>\n"},
      {"    <b>indented</b>", "<pre><code>&lt;b&gt;indented&lt;/b&gt;\n</code></pre>\n"},
      {"`<b>` & \"q\"", "<p><code>&lt;b&gt;</code> &amp; &quot;q&quot;</p>\n"},
      {"[h](http://e.org) [s](HTTPS://e.org/p) [m](mailto:a@e.org) [r](/rel/page) [f](page#x) [q](?q=1)",
       "<p><a href=\"http://e.org\">h</a> <a href=\"HTTPS://e.org/p\">s</a> <a href=\"mailto:a@e.org\">m</a> "
       "<a href=\"/rel/page\">r</a> <a href=\"page#x\">f</a> <a href=\"?q=1\">q</a></p>\n"},
      {"![a cat](/img/cat.png \"Cat\")", "<p><img src=\"/img/cat.png\" alt=\"a cat\" title=\"Cat\" /></p>\n"},
      {"[x](/a b)", "<p>[x](/a b)</p>\n"},
      {"[x](</a b>)", "<p><a href=\"/a%20b\">x</a></p>\n"},
      {"> quoted\n\n- one\n- two\n\n3. three\n\n---",
       "<blockquote>\n<p>quoted</p>\n</blockquote>\n<ul>\n<li>one</li>\n"
       "<li>two</li>\n</ul>\n<ol start=\"3\">\n<li>three</li>\n</ol>\n<hr />\n"},
      {"a  \nb", "<p>a<br />\nb</p>\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string html = MarkdownToHTML(c.body);
    EXPECT_EQ(html, c.want) << testing::PrintToString(c.body);
    ExpectOnlyMarkdownMarkup(html, c.body);
  }
}

// A page template sees the rendered body as trusted HTML: as it stands in element text,
// escaped as a text anywhere else.
TEST(Markdown, TemplatesWriteTheBodyOnlyInElementText) {
  tmpl::Set set("page");
  ASSERT_THAT(set.Parse("page.tmpl",
                        "<title>{{.Body}}</title><meta content=\"{{.Body}}\"><article>{{.Body}}</article>"),
              IsOk());
  tmpl::StringSink out;
  ASSERT_THAT(set.Execute(out, "page.tmpl", tmpl::Value::Record().Set("Body", tmpl::Markdown("*hi* <b>"))),
              IsOk());
  // The rendered body ends in a line break, which is kept in all three places; only "<" and ">"
  // differ between them.
  EXPECT_EQ(out.text,
            "<title>&lt;p&gt;&lt;em&gt;hi&lt;/em&gt; &lt;!-- raw HTML omitted --&gt;&lt;/p&gt;\n</title>"
            "<meta content=\"&lt;p&gt;&lt;em&gt;hi&lt;/em&gt; &lt;!-- raw HTML omitted --&gt;&lt;/p&gt;\n\">"
            "<article><p><em>hi</em> <!-- raw HTML omitted --></p>\n</article>");
}

// Whole pieces only: the result is at least size bytes and at most piece.size() - 1 more, so
// Repeated("ab", 3) is "abab". The piece must not be empty, or the loop would not end for a size
// above zero.
std::string Repeated(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out.append(piece);
  return out;
}

// Bodies of up to a mebibyte on which the library nests deep or takes time with the
// square of a paragraph's, line's or word's length. Each must end (the test has no clock:
// the suite's time-out is the bound) with sound HTML.
TEST(Markdown, HardBodiesEndWithSoundHtml) {
  constexpr std::size_t kMiB = 1 << 20;
  // The first three open one block inside another at each piece: "> " gives 524288 levels on a
  // single line. Others repeat an opener that is never closed. The 2000-byte header makes a table
  // of 1000 columns, and below it come 524288 rows of one cell, each of which would have to be
  // filled up to the full width.
  std::vector<std::string> bodies = {
      Repeated("> ", kMiB),
      Repeated("- ", kMiB),
      Repeated("1. ", kMiB),
      Repeated("[", kMiB),
      Repeated("*a **a ", kMiB),
      Repeated("a_ ", kMiB),
      Repeated("[a](<b", kMiB),
      Repeated("![[]()", kMiB),
      Repeated("![\n", kMiB / 2) + Repeated("[]()\n", kMiB / 2),
      "a" + Repeated("<?", kMiB),
      "a" + Repeated("<!A ", kMiB),
      "a" + Repeated("<![CDATA[", kMiB),
      "</" + Repeated("<!--", kMiB),
      Repeated("www.a_", kMiB),
      Repeated("a@", kMiB),
      Repeated("|a", kMiB / 2) + "\n" + Repeated("|-", kMiB / 2),
      Repeated("|a", 2000) + "\n" + Repeated("|-", 2000) + "\n" + Repeated("x\n", kMiB),
      Repeated("aaa\rbbb\n-\v\n", kMiB),
      Repeated("`", 5000) + Repeated("e`", kMiB),
  };
  std::string deep_list;
  // Item n, counted from 0, is indented by 2n spaces and so lies inside the one before it. The
  // first n items take n*n + 3n bytes, so the loop passes a mebibyte with the 1023rd item; the
  // indent would start over only at depth 2000.
  for (std::size_t depth = 0; deep_list.size() < kMiB; ++depth)
    deep_list += std::string(2 * (depth % 2000), ' ') + "* a\n";
  bodies.push_back(deep_list);
  for (const std::string& body : bodies) {
    const std::string html = MarkdownToHTML(body);
    // Failure messages show the first 40 bytes, as a whole body would be a mebibyte of text. The
    // two table bodies look alike at that length.
    const std::string head = testing::PrintToString(body.substr(0, 40));
    EXPECT_TRUE(ValidUtf8(html)) << head;
    EXPECT_EQ(html.find('\0'), std::string::npos) << head;
    EXPECT_FALSE(html.empty()) << head;
    // A body that was not rendered comes back in a bare <pre>. Markdown's indented and plain
    // fenced code also begin with <pre>, but followed by <code>. A fence that names a language
    // gives <pre><code class=...>, which this condition would take for a bare one, so no body here
    // may begin with such a fence.
    if (html.starts_with("<pre>") && !html.starts_with("<pre><code>")) {
      // Shown as written: the whole text, escaped.
      std::string escaped = "<pre>";
      tmpl::EscapeHtml(body, escaped);
      EXPECT_EQ(html, escaped + "</pre>\n") << head;
    }
  }
}

// Long pages of the usual kinds stay Markdown: the guard against the slow constructs
// leaves them alone.
TEST(Markdown, LongOrdinaryPagesAreRendered) {
  std::string page;
  for (int i = 0; page.size() < (900 << 10); ++i) {
    page += "## Chapter " + std::to_string(i) + "\n\nSome *prose* with [a link](https://example.org/" +
            std::to_string(i) + ") and ![an image](/i/" + std::to_string(i) +
            ".png), www.example.org/page, a@example.org and `x < y`. " + std::string(400, 'w') + "\n\n";
    // Chapter 0 and each fiftieth after it add a table, a code block and a list. The code block
    // holds "<?" and "<!", which the hard bodies repeat, here as plain code.
    if (i % 50 == 0) {
      page += "| a | b | c | d | e | f | g | h |\n|---|---|---|---|---|---|---|---|\n";
      for (int row = 0; row < 300; ++row) page += "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 |\n";
      page += "\n```php\n<?php\necho '<!DOCTYPE html>';\n```\n\n";
      for (int item = 0; item < 300; ++item)
        page += "- [item](/p/" + std::to_string(item) + ") ![i](/i.png)\n";
      page += "\n";
    }
  }
  const std::string html = MarkdownToHTML(page);
  // Had the page been shown as written, it would hold none of these tags, so three samples tell
  // the two outcomes apart.
  EXPECT_NE(html.find("<h2>Chapter 0</h2>"), std::string::npos);
  EXPECT_NE(html.find("<td>8</td>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"http://www.example.org/page\">"), std::string::npos);
}

// The library keeps a table of its own that every parse changes; parses on many threads
// at once must each see it whole.
TEST(Markdown, ThreadsRenderAtOnce) {
  const std::string body =
      "~~gone~~ | a |\n|---|\n| www.example.org |\n\n" + Repeated("*a* ~~b~~ [c](/d) ", 5000);
  const std::string want = MarkdownToHTML(body);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements stay where they are, and each thread adds to
  // its own one; no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) mismatches[t] += MarkdownToHTML(body) != want;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  // Guards against agreement on the wrong thing: if no parse made strikethrough, each result would
  // still equal want.
  EXPECT_NE(want.find("<del>b</del>"), std::string::npos);
}

}  // namespace
