// Writing, reading and listing pages through the program's own pages, against the
// stand-in wiki and a real MariaDB.
#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/pages_site.hpp"
#include "http/request.hpp"
#include "support/process.hpp"
#include "wiki/fake_wiki.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Moves on by one character after each find, so overlapping matches count too: "aa" is found twice
// in "aaa". The pieces of markup counted in these tests cannot overlap themselves.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Starts the program on empty page tables with a wiki that accepts every name with the right
// password. Derived fixtures change the settings or replace the start altogether.
class PagesTest : public PagesSiteTest {
 protected:
  // The tables are emptied before the program starts, so it begins with an archive without pages.
  // more_settings_ is read here, so a derived fixture has to change it before calling this.
  void SetUp() override {
    AppFixture::SetUp();
    EmptyPages();
    StartSite(wiki_.Url(), true, more_settings_);
  }

  // These tests save more often than a writer may in a minute.
  std::string more_settings_ = R"(,"pages":{"savesPerMinute":-1})";
  wiki::testing::FakeWiki wiki_{AcceptingWikiReply};
};

// Every page with the account area gives a signed-in visitor whose browser lost its
// token cookie a new one, so that the sign-out form works there too.
TEST_F(PagesTest, ASignedInVisitorWithoutATokenGetsOneOnEveryPage) {
  Cookies alice = SignedIn("alice");
  const std::string id = Write(alice, {{"name", "Tokens"}, {"body", "text"}});
  ASSERT_FALSE(id.empty());
  for (const std::string& target : {"/pages/" + id, "/pages/" + id + "/history", std::string("/users/alice")}) {
    // Just the token leaves the jar. The session cookie stays, so the request still comes from a
    // signed-in visitor.
    alice.values.erase("csrf");
    auto r = Get(alice, target);
    ASSERT_EQ(r.status, 200) << target;
    // Get puts the cookies of the answer into the jar, so a token found here was set by this very
    // page.
    ASSERT_EQ(alice.values.count("csrf"), 1u) << target << " gave no token cookie";
    // The form has to hold the same value as the cookie, or the sign-out would be refused for a
    // wrong token.
    EXPECT_THAT(r.body, HasSubstr(R"(<input type="hidden" name="csrf" value=")" + alice.values["csrf"] + "\""))
        << target;
  }
}

TEST_F(PagesTest, WriteReadEditAndRestoreFromTheBrowser) {
  Cookies alice = SignedIn("alice");
  EXPECT_THAT(FrontPage(alice),
              HasSubstr(R"(<a id="write-link" class="write" href="/pages/new">Write a page</a>)"));
  auto form = Get(alice, "/pages/new");
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(Hidden(form.body, "csrf"), alice.values["csrf"]);

  const std::string dragon = "\xF0\x9F\x90\x89";
  // The body has CRLF line ends, as browsers send them, and Markdown for emphasis, a table and
  // struck-out text, each of which is looked for in the rendered page below. No key is sent; the
  // save works without one.
  const std::string id =
      Write(alice, {{"name", "The " + dragon + " of the bay"},
                    {"category", "story"},
                    {"fictionalDate", "1887-03-14T09:30:00+01:00"},
                    {"body", "Once *upon* a time.\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | ~~2~~ |"},
                    {"summary", "first draft"}});
  ASSERT_FALSE(id.empty());

  // On the front page at once, for everyone.
  const std::string front = Send("GET", "/").body;
  EXPECT_THAT(front, HasSubstr("<h3><a href=\"/pages/" + id + "\">The " + dragon + " of the bay</a></h3>"));
  EXPECT_THAT(
      front,
      HasSubstr(R"(by <a href="/users/alice">alice</a> &middot; <a href="/?category=story">story</a>)"));
  // The attribute keeps the date as it was typed, while the visible text drops the "T" and the
  // seconds but keeps the offset.
  EXPECT_THAT(front,
              HasSubstr(R"(set <time datetime="1887-03-14T09:30:00+01:00">1887-03-14 09:30 +01:00</time>)"));
  EXPECT_THAT(front, Not(HasSubstr("No pages in the archive yet.")));

  auto page = Send("GET", "/pages/" + id);
  ASSERT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<title>The " + dragon + " of the bay - Test Archive</title>"));
  EXPECT_THAT(page.body, HasSubstr("<p>Once <em>upon</em> a time.</p>"));
  EXPECT_THAT(page.body, HasSubstr("<td><del>2</del></td>"));
  // The page was fetched without a session. The next line fetches it as its author, so a link that
  // had vanished for everyone would not go unnoticed.
  EXPECT_THAT(page.body, Not(HasSubstr("edit-link"))) << "only its writers see Edit";
  EXPECT_THAT(Get(alice, "/pages/" + id).body, HasSubstr("id=\"edit-link\""));

  auto edit = Get(alice, "/pages/" + id + "/edit");
  ASSERT_EQ(edit.status, 200);
  // The form names the revision it was opened on, and the save sends it back so that a change made
  // meanwhile can be noticed.
  EXPECT_EQ(Hidden(edit.body, "base"), "1");
  // The CRLF line ends sent above come back as plain line feeds.
  EXPECT_EQ(TextArea(edit.body, "page-body-input"),
            "Once *upon* a time.\n\n| a | b |\n|---|---|\n| 1 | ~~2~~ |");
  // Makes revision 2 from base 1. The checks that follow expect the new text and name at once, on
  // the page and on the front page.
  auto saved = Post(alice, "/pages/" + id + "/edit",
                    {{"base", "1"},
                     {"name", "The bay"},
                     {"category", "story"},
                     {"body", "Twice."},
                     {"summary", "shorter"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.headers.Get("Location").value_or(""), "/pages/" + id);
  EXPECT_THAT(Send("GET", "/pages/" + id).body, HasSubstr("<p>Twice.</p>"));
  EXPECT_THAT(Send("GET", "/").body, HasSubstr(">The bay</a></h3>"));

  auto history = Get(alice, "/pages/" + id + "/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_THAT(history.body, HasSubstr(R"(<a href="/pages/)" + id + R"(/revisions/2">Revision 2</a>)"));
  EXPECT_THAT(history.body, HasSubstr("<p class=\"summary\">first draft</p>"));
  EXPECT_EQ(Count(history.body, "<li class=\"revision\""), 2u);
  // Of the two revisions just the older one can be restored, so there is one form.
  EXPECT_EQ(Count(history.body, "<form class=\"restore\""), 1u)
      << "the current revision has no restore button";

  // The edit did not touch the first revision; it can still be read at its own address.
  auto first = Send("GET", "/pages/" + id + "/revisions/1");
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr("<p>Once <em>upon</em> a time.</p>"));

  // The base is 2 because the edit made that the current revision. Restoring removes nothing: it
  // adds revision 3 with the text of revision 1, so the history grows from two entries to three.
  auto restored = Post(alice, "/pages/" + id + "/restore", {{"revision", "1"}, {"base", "2"}});
  ASSERT_EQ(restored.status, 303) << restored.body;
  EXPECT_THAT(Send("GET", "/pages/" + id).body, HasSubstr("<p>Once <em>upon</em> a time.</p>"));
  history = Get(alice, "/pages/" + id + "/history");
  EXPECT_EQ(Count(history.body, "<li class=\"revision\""), 3u);
  EXPECT_THAT(history.body, HasSubstr("restored from revision 1"));

  // A restore from a base that is no longer current changes nothing.
  auto stale = Post(alice, "/pages/" + id + "/restore", {{"revision", "2"}, {"base", "2"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_THAT(stale.body, HasSubstr("it is now at revision 3"));
  EXPECT_EQ(Count(Get(alice, "/pages/" + id + "/history").body, "<li class=\"revision\""), 3u);

  // One author's list.
  auto mine = Send("GET", "/users/alice");
  ASSERT_EQ(mine.status, 200);
  EXPECT_THAT(mine.body, HasSubstr("<title>Pages by alice - Test Archive</title>"));
  EXPECT_THAT(mine.body, HasSubstr("/pages/" + id));
  EXPECT_THAT(Send("GET", "/users/nobody").body, HasSubstr("No pages by nobody yet."));
}

TEST_F(PagesTest, AStaleEditIsRefusedWithBothTexts) {
  Cookies alice = SignedIn("alice");
  const std::string id = Write(alice, {{"name", "Shared"}, {"body", "base text"}});
  // Moves the page on to revision 2, which makes the base of the next edit stale.
  ASSERT_EQ(Post(alice, "/pages/" + id + "/edit", {{"base", "1"}, {"name", "Shared"}, {"body", "my <edit>"}})
                .status,
            303);

  // Also from base 1 but with another text. The text must differ from the one just saved, as a
  // repeat of the same edit would be answered with 303.
  auto late =
      Post(alice, "/pages/" + id + "/edit", {{"base", "1"}, {"name", "Shared"}, {"body", "their & edit"}});
  ASSERT_EQ(late.status, 409);
  EXPECT_THAT(late.body, HasSubstr("Someone saved this page while you were editing it."));
  EXPECT_EQ(TextArea(late.body, "page-body-input"), "their &amp; edit") << "the writer's text is kept";
  EXPECT_EQ(TextArea(late.body, "theirs-body"), "my &lt;edit&gt;") << "and the one saved meanwhile shown";
  // The form returned with the conflict already names revision 2, so sending it again does not
  // meet the same conflict.
  EXPECT_EQ(Hidden(late.body, "base"), "2") << "a save of the merge goes on from the current revision";
  // The refused edit left the page alone. What shows is the first edit, with the Markdown
  // renderer's note in place of the raw tag.
  EXPECT_THAT(Send("GET", "/pages/" + id).body, HasSubstr("<p>my <!-- raw HTML omitted --></p>"));

  // Base 2 is what the conflict form carried, and with it the merged text is accepted.
  auto merged = Post(alice, "/pages/" + id + "/edit", {{"base", "2"}, {"name", "Shared"}, {"body", "both"}});
  EXPECT_EQ(merged.status, 303);
}

TEST_F(PagesTest, HostileTextIsShownInert) {
  Cookies alice = SignedIn("alice");
  // Holds all five characters that matter in HTML text and attributes: < > \" ' and &.
  const std::string hostile_name = "<script>alert('n')</script>\"'&";
  const std::string id = Write(alice, {{"name", hostile_name},
                                       {"category", "<b onmouseover=x>c</b>"},
                                       {"body", "text"},
                                       {"summary", "<img src=x onerror=alert(2)>"}});
  ASSERT_FALSE(id.empty());
  // Pages and lists that show the name, with the edit form among them, where it stands in an
  // attribute.
  for (const std::string& target :
       std::vector<std::string>{"/", "/pages/" + id, "/pages/" + id + "/history",
                                "/pages/" + id + "/revisions/1", "/users/alice", "/pages/" + id + "/edit"}) {
    SCOPED_TRACE(target);
    // Fetched as the author, since the edit form is not shown to others.
    const std::string body = Get(alice, target).body;
    EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(body, Not(HasSubstr("<b onmouseover")));
    EXPECT_THAT(body, Not(HasSubstr("<img src=x")));
    // The name has to appear in its escaped form. Without this check an empty or failed page would
    // pass the three above.
    EXPECT_THAT(body, HasSubstr("&lt;script&gt;alert(&#39;n&#39;)&lt;/script&gt;&#34;&#39;&amp;"));
  }

  // Each body with the status its save must get. After 303 the public page is searched for the
  // absent pieces; after 400 the returned form is searched for them and must hold the kept ones.
  // The body with a NUL is built with its length, 12, because a plain literal would end at the
  // NUL.
  const struct {
    std::string what, body;
    int status;
    std::vector<std::string> absent;  // what the page must not hold
    std::vector<std::string> kept;    // what a refused form shows again
  } cases[] = {
      {"a script element", "hi <script>alert(1)</script> there", 303, {"<script>alert"}, {}},
      {"an image whose error runs script", "<img src=x onerror=alert(1)>", 303, {"<img", "onerror"}, {}},
      {"a javascript: link", "[x](javascript:alert(1))", 303, {"javascript:"}, {}},
      {"a vbscript: link", "[x](vbscript:msgbox(1))", 303, {"vbscript:"}, {}},
      {"a data: link in raw HTML",
       "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
       303,
       {"data:text", "<script>alert"},
       {}},
      {"a data: link in Markdown",
       "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
       303,
       {"data:"},
       {}},
      {"an autolink to javascript:", "<javascript:alert(1)>", 303, {"href=\"javascript"}, {}},
      {"a NUL", std::string("before\0after", 12), 400, {std::string("\0", 1)}, {"before", "after"}},
      {"invalid UTF-8", "caf\xE9 <script>", 400, {"\xE9", "<script>"}, {"caf", "&lt;script&gt;"}},
      {"1 MiB and one byte", std::string((1 << 20) + 1, 'x'), 400, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Post(alice, "/pages/new", {{"name", "hostile"}, {"body", c.body}});
    ASSERT_EQ(r.status, c.status) << r.body.substr(0, 1500);
    std::string shown;
    if (c.status == 303) {
      const std::string location(r.headers.Get("Location").value_or(""));
      auto page = Send("GET", location);
      ASSERT_EQ(page.status, 200);
      // The check starts at the page's own text, so that scripts or images belonging to the site's
      // layout do not count.
      shown = page.body.substr(page.body.find("id=\"page-body\""));
    } else {
      // Refused, with the form again and the text in it, escaped.
      EXPECT_THAT(r.body, HasSubstr("id=\"form-error\""));
      // The text is compared as escaped, so a refused \"<script>\" must come back as
      // \"&lt;script&gt;\".
      shown = TextArea(r.body, "page-body-input");
      EXPECT_FALSE(shown.empty());
      for (const auto& kept : c.kept) EXPECT_THAT(shown, HasSubstr(kept));
    }
    for (const auto& absent : c.absent) EXPECT_THAT(shown, Not(HasSubstr(absent)));
  }
  // The big body came back whole.
  auto big = Post(alice, "/pages/new", {{"name", "big"}, {"body", std::string((1 << 20) + 1, 'y')}});
  EXPECT_EQ(TextArea(big.body, "page-body-input").size(), std::size_t{(1 << 20) + 1});
  // The limit includes its own value: 1,048,576 bytes pass and one more does not.
  auto exact = Post(alice, "/pages/new", {{"name", "big"}, {"body", std::string(1 << 20, 'y')}});
  EXPECT_EQ(exact.status, 303) << "1 MiB itself is allowed";
}

TEST_F(PagesTest, WhoMayWriteAndEdit) {
  Cookies alice = SignedIn("alice");
  const std::string alices = Write(alice, {{"name", "Alice's"}, {"body", "mine"}});
  Cookies bob = SignedIn("bob");
  Cookies rita = SignedIn("rita", "reader");
  Cookies bert = SignedIn("bert", "blocked");
  Cookies ada = SignedIn("ada", "admin");
  Cookies anonymous;
  // With a valid token the anonymous posts get past the token check, so their 401 is about the
  // missing session.
  OpenForm(anonymous);  // a token, but no session

  // The statuses expected for opening the new-page form, sending it, opening the edit form of
  // Alice's page and sending that. An anonymous visitor is sent to sign in when opening a form but
  // gets 401 when posting, so that the answer can still hold the draft.
  const struct {
    std::string who;
    Cookies* jar;
    int get_new, post_new, get_edit, post_edit;
  } cases[] = {
      {"anonymous", &anonymous, 303, 401, 303, 401}, {"a reader", &rita, 403, 403, 403, 403},
      {"a blocked user", &bert, 403, 403, 403, 403}, {"another member", &bob, 200, 303, 403, 403},
      {"an admin", &ada, 200, 303, 200, 303},        {"the author", &alice, 200, 303, 200, 303},
  };
  // The current revision of Alice's page, kept in step with the accepted edits.
  std::int64_t base = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    Cookies& jar = *c.jar;
    auto get_new = Get(jar, "/pages/new");
    EXPECT_EQ(get_new.status, c.get_new);
    if (c.get_new == 303) {
      // The address to return to is percent-encoded inside the query, each slash as %2F.
      EXPECT_EQ(get_new.headers.Get("Location").value_or(""), "/auth/signin?next=%2Fpages%2Fnew");
    }
    if (c.get_new == 403) {
      EXPECT_THAT(get_new.body, HasSubstr("may not write pages"));
    }
    const std::string text = "draft of " + c.who;
    auto post_new = Post(jar, "/pages/new", {{"name", "new"}, {"body", text}});
    EXPECT_EQ(post_new.status, c.post_new);
    if (c.post_new != 303) {
      EXPECT_EQ(TextArea(post_new.body, "page-body-input"), text) << "the draft is kept";
    }
    if (c.post_new == 401) {
      EXPECT_THAT(post_new.body, HasSubstr(R"(href="/auth/signin?next=%2Fpages%2Fnew")"));
    }

    auto get_edit = Get(jar, "/pages/" + alices + "/edit");
    EXPECT_EQ(get_edit.status, c.get_edit);
    // Every user sends the base that is current at that moment, so a refusal comes from who they
    // are and not from a stale edit.
    auto post_edit = Post(jar, "/pages/" + alices + "/edit",
                          {{"base", std::to_string(base)}, {"name", "Alice's"}, {"body", text}});
    EXPECT_EQ(post_edit.status, c.post_edit);
    if (c.post_edit == 303) {
      // An accepted edit makes a new revision that the next one has to name. The admin saves on
      // base 1 and makes revision 2, then the author saves on base 2 and makes revision 3.
      ++base;
    } else {
      EXPECT_EQ(TextArea(post_edit.body, "page-body-input"), text) << "the draft is kept";
    }
  }
  // Nothing but the allowed saves reached the page.
  auto history = Get(alice, "/pages/" + alices + "/history");
  // Alice's first text, the admin's edit and her own.
  EXPECT_EQ(Count(history.body, "<li class=\"revision\""), 3u);
}

TEST_F(PagesTest, FormsFromElsewhereOrWithoutTheTokenAreRefusedWithTheTextKept) {
  Cookies alice = SignedIn("alice");
  // Leaves the token out, so that each case can add a right one, a wrong one or none.
  const std::string body = Form({{"name", "n"}, {"body", "kept text"}});
  // The last two cases carry Alice's valid token, which leaves the header as the one reason for
  // refusing them.
  const struct {
    std::string what, headers, form;
  } cases[] = {
      {"no token", "", body},
      {"a wrong token", "", "csrf=00000000000000000000000000000000&" + body},
      {"another site's origin", "Origin: http://evil.example\r\n",
       "csrf=" + alice.values["csrf"] + "&" + body},
      {"a cross-site fetch", "Sec-Fetch-Site: cross-site\r\n", "csrf=" + alice.values["csrf"] + "&" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes through Send because Post would put the right token into every form. Alice's session is
    // sent each time, so the refusals do not come from being signed out.
    auto r = Send("POST", "/pages/new", alice.Header() + c.headers, c.form);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(TextArea(r.body, "page-body-input"), "kept text");
  }
  // None of the refused forms made a page.
  EXPECT_THAT(Send("GET", "/").body, HasSubstr("No pages in the archive yet."));
}

TEST_F(PagesTest, ListsPageByNumberAndByCategory) {
  Cookies alice = SignedIn("alice");
  // Every third page is a poem, from 0 to 42: 15 poems and 30 stories. At 20 to a page, the 45
  // fill two pages and leave 5 for the third.
  for (int i = 0; i < 45; ++i) {
    Write(
        alice,
        {{"name", "page " + std::to_string(i)}, {"category", i % 3 == 0 ? "poem" : "story"}, {"body", "b"}});
  }
  auto first = Send("GET", "/");
  EXPECT_EQ(Count(first.body, "<article class=\"page\""), 20u);
  // The newest come first, so the first page holds 44 down to 25 and page 24 opens the second.
  EXPECT_THAT(first.body, HasSubstr(">page 44</a>"));
  EXPECT_THAT(first.body, Not(HasSubstr(">page 24</a>")));
  EXPECT_THAT(first.body, HasSubstr(R"(<a rel="next" href="/?page=2">Older</a>)"));
  EXPECT_THAT(first.body, Not(HasSubstr("rel=\"prev\"")));
  // No number, the number 1 and something that is no number all give the first page, byte for
  // byte.
  EXPECT_EQ(Send("GET", "/?page=1").body, first.body);
  EXPECT_EQ(Send("GET", "/?page=abc").body, first.body);

  auto third = Send("GET", "/?page=3");
  EXPECT_EQ(Count(third.body, "<article class=\"page\""), 5u);
  EXPECT_THAT(third.body, HasSubstr(">page 0</a>"));
  EXPECT_THAT(third.body, HasSubstr(R"(<a rel="prev" href="/?page=2">Newer</a>)"));
  EXPECT_THAT(third.body, Not(HasSubstr("rel=\"next\"")));
  // Page 4 is the first one past the end. The long number does not fit into 64 bits and must end
  // as an empty list too, not as an error or as some other page.
  for (const char* beyond : {"/?page=4", "/?page=99999999999999999999999"}) {
    auto past = Send("GET", beyond);
    EXPECT_EQ(past.status, 200);
    EXPECT_THAT(past.body, HasSubstr("No pages here."));
  }

  auto poems = Send("GET", "/?category=poem");
  EXPECT_THAT(poems.body, HasSubstr("<h2>Pages in poem</h2>"));
  // All 15 poems fit on one page, so there is no link to older ones.
  EXPECT_EQ(Count(poems.body, "<article class=\"page\""), 15u);
  EXPECT_THAT(poems.body, Not(HasSubstr("story</a>")));
  EXPECT_THAT(poems.body, Not(HasSubstr("rel=\"next\"")));
  // Brings the poems to 30, which makes a second page with 10 of them.
  for (int i = 45; i < 60; ++i)
    Write(alice, {{"name", "page " + std::to_string(i)}, {"category", "poem"}, {"body", "b"}});
  poems = Send("GET", "/?category=poem");
  // The link keeps the category, so that turning the page stays within it. The ampersand is
  // written as &amp; because it stands in an attribute.
  EXPECT_THAT(poems.body, HasSubstr(R"(<a rel="next" href="/?page=2&amp;category=poem">Older</a>)"));
  auto poems2 = Send("GET", "/?page=2&category=poem");
  EXPECT_EQ(Count(poems2.body, "<article class=\"page\""), 10u);
  EXPECT_THAT(poems2.body, HasSubstr(R"(<a rel="prev" href="/?page=1&amp;category=poem">Newer</a>)"));
  // The heading repeats the category from the address even when no page has it, so it must be
  // escaped there.
  EXPECT_THAT(Send("GET", "/?category=%3Cscript%3E").body, HasSubstr("<h2>Pages in &lt;script&gt;</h2>"));
}

TEST_F(PagesTest, ThePreviewRendersForWritersOnly) {
  Cookies alice = SignedIn("alice");
  auto preview =
      Post(alice, "/pages/preview", {{"body", "*hi* <script>alert(1)</script> [x](javascript:alert(1))"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.headers.Get("Content-Type").value_or(""), "application/json");
  // The raw tags are replaced by notes while the text between them stays, and the javascript: link
  // loses its anchor and leaves the x. In this raw literal \n is a backslash and an n, the JSON
  // escape for the line's end.
  EXPECT_EQ(
      preview.body,
      R"({"html":"<p><em>hi</em> <!-- raw HTML omitted -->alert(1)<!-- raw HTML omitted --> x</p>\n"})");
  // The length 3 is given so that the NUL and the b after it are part of the body.
  EXPECT_EQ(Post(alice, "/pages/preview", {{"body", std::string("a\0b", 3)}}).status, 400);
  EXPECT_EQ(Send("POST", "/pages/preview", alice.Header(), Form({{"body", "x"}})).status, 403) << "no token";
  Cookies rita = SignedIn("rita", "reader");
  EXPECT_EQ(Post(rita, "/pages/preview", {{"body", "x"}}).status, 403);
  Cookies anonymous;
  OpenForm(anonymous);
  // A token without a session gives 401, while the signed-in reader above gets 403.
  EXPECT_EQ(Post(anonymous, "/pages/preview", {{"body", "x"}}).status, 401);
  EXPECT_EQ(Send("GET", "/pages/preview").status, 405);
}

// The pages' routes come after the sign-in and tag routes: 5 for /pages/, 6 for /users/.
TEST_F(PagesTest, AddressesMethodsAndRoutePositions) {
  Cookies alice = SignedIn("alice");
  const std::string id = Write(alice, {{"name", "n"}, {"body", "b"}});
  // A refused address still has to name the route that answered it, which shows that a bad ID
  // under /pages/ does not fall through to the front page. Tried are an ID of the right length
  // with a G in it, one that no page has, revision 0 where numbering starts at 1, and a method
  // that the address does not take.
  const struct {
    std::string method, target;
    int status;
    std::string route_index;
  } cases[] = {
      {"GET", "/pages/" + id, 200, "5"},
      {"HEAD", "/pages/" + id, 200, "5"},
      {"GET", "/Pages/" + id, 200, "5"},
      {"GET", "/pages/" + id + "/", 404, "5"},
      {"GET", "/pages/0123456789abcdef01234567", 404, "5"},
      {"GET", "/pages/not-an-id", 404, "5"},
      {"GET", "/pages/" + id.substr(0, 23) + "G", 404, "5"},
      {"GET", "/pages/" + id + "/revisions/1", 200, "5"},
      {"GET", "/pages/" + id + "/revisions/2", 404, "5"},
      {"GET", "/pages/" + id + "/revisions/x", 404, "5"},
      {"GET", "/pages/" + id + "/revisions/0", 404, "5"},
      {"GET", "/pages/" + id + "/restore", 405, "5"},
      {"POST", "/pages/" + id, 405, "5"},
      {"DELETE", "/pages/" + id + "/history", 405, "5"},
      {"GET", "/pages/", 404, "5"},
      {"GET", "/users/", 404, "6"},
      {"GET", "/users/alice", 200, "6"},
      {"GET", "/", 200, "0"},
      {"GET", "/ui/app.js", 200, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Sent without a jar: the pages, their revisions and the lists of authors can be read without
    // signing in.
    auto r = Send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or("<none>"), c.route_index);
    if (c.status == 404) {
      // The address is repeated as it was sent.
      EXPECT_EQ(r.body, "Not Found: " + c.target);
    }
  }
}

// With the site's own templates for the index page only and empty page tables, the
// front page is what it always was, to the byte.
class PagesWithOnlyTheIndexTemplatesTest : public PagesTest {
 protected:
  // Does not call the parent's SetUp, which would start the site with its full set of templates.
  // StartSite, which otherwise empties the remaining tables, is not called either, so that is done
  // here.
  void SetUp() override {
    AppFixture::SetUp();
    EmptyPages();
    ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate(), testsupport::IsOk());
    StartWithOnlyTheIndexTemplates();
  }
};

TEST_F(PagesWithOnlyTheIndexTemplatesTest, TheFrontPageIsAsBeforeAndThePagesAnswer503) {
  // Follows from the two small templates: the title, then in brackets \"none\" for the empty list,
  // no category, no active and no favorite tags, no user name, and the title once more.
  const std::string expected = "<p>Index - Test Archive[none||0|0||Index - Test Archive]</p>\n";
  // Other paths and odd page numbers must give the same bytes, since this template shows nothing
  // of the list's position.
  for (const char* target : {"/", "/about", "/index.html", "/?page=2", "/?page=-1", "/?page=2&x=%00"}) {
    SCOPED_TRACE(target);
    auto r = Send("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.headers.Get("Content-Length").value_or(""), std::to_string(expected.size()));
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or(""), "0");
    // An anonymous visit to this front page sets no cookie and carries no caching rule.
    EXPECT_FALSE(r.headers.Get("Set-Cookie"));
    EXPECT_FALSE(r.headers.Get("Cache-Control"));
  }
  // The one line is the \"Running\" message that the start waited for; the requests above logged
  // nothing.
  EXPECT_EQ(testsupport::Lines(app_->Stderr()).size(), 1u) << app_->Stderr();

  for (const char* target : {"/pages/new", "/pages/0123456789abcdef01234567", "/users/alice",
                             "/pages/0123456789abcdef01234567/history"}) {
    SCOPED_TRACE(target);
    auto r = Send("GET", target);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "This page is not available.");
  }
  // One line for all of them (the flood guard counts the rest).
  auto lines = testsupport::Lines(app_->Stderr());
  // The start message and one more line for four refused requests.
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  EXPECT_THAT(lines[1], HasSubstr("Page templates: "));
}

// Two instances on one database: a page saved through one shows on the other within
// the recheck time, and on the one that saved it at once.
class PagesOnTwoInstancesTest : public PagesTest {
 protected:
  void SetUp() override {
    // Replaces the parent's settings, so the limit on saves is no longer lifted here; the test
    // saves twice. It must be set before the parent's SetUp starts the program.
    more_settings_ = R"(,"sessions":{"recheckSeconds":1})";
    PagesTest::SetUp();
  }
};

TEST_F(PagesOnTwoInstancesTest, ASaveShowsOnTheOtherInstanceWithinTheRecheckTime) {
  Cookies alice = SignedIn("alice");
  const std::string id = Write(alice, {{"name", "first"}, {"body", "one"}});
  // Each instance shows the first text once before the edit, so an old copy held by either of them
  // would be seen afterwards.
  EXPECT_THAT(Send("GET", "/pages/" + id).body, HasSubstr("<p>one</p>"));

  // The second instance: the same site folder's settings on another port.
  const int first_port = port_;
  const int second_port = testsupport::FreeLoopbackPort();
  const fs::path second = root_ / "second";
  fs::create_directories(second);
  // The second instance runs in a folder of its own and finds its templates and ui files there by
  // relative path.
  fs::copy(site() / "view", second / "view", fs::copy_options::recursive);
  fs::copy(site() / "ui", second / "ui", fs::copy_options::recursive);
  auto& mariadb = testsupport::MariaDBServer::Shared();
  // The database address, user and name are those of the first instance. Just the port to listen
  // on differs, so the two share their pages and nothing else.
  WriteFile(second / "quillnest.json",
            R"({"view":{"title":"Test Archive"},"db":{"username":")" + std::string(mariadb.kUser) +
                R"(","password":")" + std::string(mariadb.kPassword) + R"(","database":"quillnest",)" +
                R"("address":"127.0.0.1:)" + std::to_string(mariadb.port()) +
                R"("},"server":{"host":"127.0.0.1","port":)" + std::to_string(second_port) +
                R"(,"ui":"ui"},"sessions":{"recheckSeconds":1}})");
  testsupport::ChildProcess::Options options;
  options.program = std::string(QUILLNEST_BINARY_DIR) + "/quillnest";
  options.working_directory = second.string();
  options.environment = {{"HOME", home().string()}, {"PWD", second.string()}, {"TZ", "UTC"}};
  testsupport::ChildProcess other(options);
  // Waits until the second program says that it is running, for 20 seconds at most.
  ASSERT_TRUE(other.WaitForStderr("Running: http://127.0.0.1:" + std::to_string(second_port), 20s))
      << other.Stderr();
  // Tries again every 10 ms, up to 500 times, until a request is answered. If none is, it returns
  // an empty string, which fails the check of whoever called it.
  auto fetch_other = [&](const std::string& target) {
    for (int i = 0; i < 500; ++i) {
      if (auto r = testsupport::Fetch(static_cast<std::uint16_t>(second_port),
                                      testsupport::OneShot("GET", target))) {
        return r->body;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  EXPECT_THAT(fetch_other("/pages/" + id), HasSubstr("<p>one</p>"));
  EXPECT_THAT(fetch_other("/"), HasSubstr(">first</a>"));

  ASSERT_EQ(
      Post(alice, "/pages/" + id + "/edit", {{"base", "1"}, {"name", "second"}, {"body", "two"}}).status,
      303);
  // Checked without waiting, unlike the other instance below.
  EXPECT_THAT(Send("GET", "/pages/" + id).body, HasSubstr("<p>two</p>")) << "at once where it was saved";
  port_ = first_port;
  // Within the recheck time (1 s here) on the other; bounded by far more than that.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = fetch_other("/pages/" + id);
    if (seen.find("<p>two</p>") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  // The last answer seen is checked after the loop, so a failure prints what the other instance
  // was still showing.
  EXPECT_THAT(seen, HasSubstr("<p>two</p>"));
  // Once the page has changed on the other instance, its list must show the new name as well,
  // without a further wait.
  EXPECT_THAT(fetch_other("/"), HasSubstr(">second</a>"));
}

}  // namespace
}  // namespace apptest
