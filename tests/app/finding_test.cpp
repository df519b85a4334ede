// Finding pages through the program: tags on pages and a tag's page, active and
// favourite tags, search, Atom feeds (read with a real XML parser) and the pages as
// JSON, against the stand-in wiki and a real MariaDB.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/pages_site.hpp"
#include "db/db.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Both fixtures below empty these tables one by one before the program starts. The tag table is
// not among them, which is why AddTag must not hand out an id twice within a run.
const std::vector<std::string_view> kFindingTables = {"page",     "page_revision", "page_state",
                                                      "page_tag", "favorite_tag",  "feed_token"};

// Runs each test against a program started on emptied page tables. Requests go over HTTP as a
// reader's would, while tag rows are inserted through a database connection of the fixture's own,
// because the tests need tags before any page can carry one.
class FindingTest : public PagesSiteTest {
 protected:
  // Calls AppFixture::SetUp by name, so a SetUp of a class in between does not run, and everything
  // such a step would prepare has to be done here. A failed ASSERT leaves SetUp early, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    AppFixture::SetUp();
    for (auto table : kFindingTables) {
      ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate({table}), testsupport::IsOk());
    }
    // wiki_ is built with the fixture object, before SetUp, so its address is already known when
    // the program is started with it.
    StartSite(wiki_.Url(), true);
    admin_ = std::move(db::Open(testsupport::MariaDBServer::Shared().AdminOptions())).value();
  }

  std::string AddTag(const std::string& name, const std::string& type = "Location") {
    // Static, so the count runs on through all tests of one process and an id never repeats. The
    // first tag ends in 11 (10 + 1), and the ids keep one length up to the 89th tag, which ends in
    // 99.
    static int count = 0;
    const std::string id = "0000000000000000000000" + std::to_string(10 + ++count);
    // The statement names the schema, so it does not depend on the connection's default database.
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result; after
    // a failed insert the id is still returned and the caller's own checks fail as well.
    EXPECT_THAT(admin_->Exec("INSERT INTO quillnest.`tag` (id,type,name,disabled) VALUES (?,?,?,0)",
                             {id, type, name}),
                testsupport::IsOk());
    return id;
  }

  // Disables the tag through the tag API, as an admin.
  void DisableTag(const std::string& id) {
    Cookies root = SignedIn("root", "admin");
    const std::string body = R"({"Disabled":true})";
    // The form token goes in a header here, since the body is JSON and not a form. The headers are
    // written by hand, so Content-Length has to be the exact body size, 17 bytes for this body,
    // and each line added needs its own CRLF.
    auto r = Send("PATCH", "/api/tags/" + id,
                  root.Header() + "X-CSRF-Token: " + root.values["csrf"] +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n",
                  body);
    EXPECT_EQ(r.status, 200) << r.body;
  }

  // The feed at `target` read by atom_check.py: its content as JSON, or null (with the
  // failure recorded) when it is not a valid feed.
  nlohmann::json ReadFeed(const std::string& target, const std::string& headers = "") {
    auto r = Send("GET", target, headers);
    EXPECT_EQ(r.status, 200) << target << " " << r.body.substr(0, 300);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/atom+xml; charset=utf-8");
    // Every call writes the same file, so a later feed replaces the earlier one; the folder goes
    // away in TearDown.
    const fs::path file = root_ / "feed.xml";
    WriteFile(file, r.body);
    testsupport::ChildProcess check(
        {.program = "/usr/bin/python3",
         .args = {std::string(QUILLNEST_SOURCE_DIR) + "/tests/app/atom_check.py", file.string()},
         .working_directory = root_.string(),
         .environment = {{"PATH", "/usr/bin:/bin"}}});
    const auto status = check.WaitForExit(30s);
    EXPECT_EQ(status, 0) << check.Stderr() << "\n" << r.body.substr(0, 2000);
    // Stops before the output is parsed. The null is no object, so EntryTitles turns it into an
    // empty list.
    if (status != 0) return nullptr;
    // The last argument switches exceptions off: output that is not JSON gives a discarded value,
    // which is no object either, so the caller's test fails instead of being ended by a throw.
    return nlohmann::json::parse(check.Stdout(), nullptr, false);
  }

  // Gives the titles in feed order. Anything but an object gives an empty list; an object must
  // have "entries", as reading an absent key of a const JSON object is not allowed.
  static std::vector<std::string> EntryTitles(const nlohmann::json& feed) {
    std::vector<std::string> titles;
    if (feed.is_object()) {
      for (const auto& entry : feed["entries"]) titles.push_back(entry["title"]);
    }
    return titles;
  }

  // The names of the pages a list page shows, in order.
  static std::vector<std::string> Listed(const std::string& body) {
    // Matches only headings that link to an id of exactly 24 lower-case hex digits, so other links
    // on the page are not counted. The captured name is the HTML text as sent: a name with "&"
    // would come back in its escaped form.
    static const std::regex heading(R"(<h3><a href="/pages/[0-9a-f]{24}">([^<]*)</a></h3>)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), heading); it != std::sregex_iterator();
         ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }

  // Member of the fixture and not of a test, so it is there before the program starts and is
  // destroyed only after TearDown has run.
  wiki::testing::FakeWiki wiki_{AcceptingWikiReply};
  // Opened in this class's SetUp. A derived fixture that replaces SetUp without opening it leaves
  // it null, and AddTag cannot be used there.
  std::shared_ptr<db::DB> admin_;
};

TEST_F(FindingTest, AWriterTagsAPageAndItsTagsLinkToTheirLists) {
  const std::string harbour = AddTag("Harbour"), mira = AddTag("Mira", "Character"),
                    storm = AddTag("Storm", "Event");
  Cookies ada = SignedIn("ada");
  auto form = Get(ada, "/pages/new");
  ASSERT_EQ(form.status, 200);
  // The match ends right after the value, so it also proves that the box is not checked; the edit
  // form below has " checked" in that place.
  EXPECT_THAT(form.body, HasSubstr(R"(<input type="checkbox" name="tags" value=")" + mira + "\">"));
  // The form is a list of pairs and not a map, because "tags" is sent once for each box chosen.
  const std::string id = Write(ada, {{"name", "Night watch"},
                                     {"body", "The *lamp*."},
                                     {"primaryTag", harbour},
                                     {"tags", mira},
                                     {"tags", storm}});
  ASSERT_FALSE(id.empty());
  auto page = Send("GET", "/pages/" + id);
  EXPECT_THAT(page.body,
              HasSubstr(R"(<a class="tag tag-Location" href="/tags/)" + harbour + R"(">Harbour</a>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<a class="tag tag-Character" href="/tags/)" + mira + R"(">Mira</a>)"));
  EXPECT_THAT(page.body, HasSubstr(R"(<a class="tag tag-Event" href="/tags/)" + storm + R"(">Storm</a>)"));
  // The edit form starts with them chosen; a save without one drops it.
  auto edit = Get(ada, "/pages/" + id + "/edit");
  EXPECT_THAT(edit.body, HasSubstr(R"(<input type="checkbox" name="tags" value=")" + storm + "\" checked>"));
  // The tags sent are the page's whole new set: mira is repeated and stays, storm is left out and
  // goes. The list checks further down rely on this, expecting the page under mira and nothing
  // under storm.
  ASSERT_EQ(Post(ada, "/pages/" + id + "/edit",
                 {{"base", "1"},
                  {"name", "Night watch"},
                  {"body", "The lamp."},
                  {"primaryTag", harbour},
                  {"tags", mira}})
                .status,
            303);
  EXPECT_THAT(Send("GET", "/pages/" + id).body, Not(HasSubstr(">Storm</a>")));
  // A tag that does not exist keeps the text and saves nothing.
  auto refused = Post(ada, "/pages/new", {{"name", "Other"}, {"body", "kept text"}, {"tags", "nope"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.body, HasSubstr("A tag you chose does not exist (any more)."));
  EXPECT_THAT(refused.body, HasSubstr("kept text"));

  // With "Night watch" this makes 22 pages under Harbour, which it has as primary tag and these as
  // ordinary tag. At 20 to a page, newest first, page 1 runs from Tide 21 to Tide 2 and page 2
  // holds Tide 1 and "Night watch".
  for (int i = 1; i <= 21; ++i)
    Write(ada, {{"name", "Tide " + std::to_string(i)}, {"body", "x"}, {"tags", harbour}});
  const struct {
    std::string target;
    std::vector<std::string> listed;
  } lists[] = {
      {"/tags/" + mira, {"Night watch"}},
      {"/tags/" + storm, {}},
      {"/tags/" + harbour + "?page=2", {"Tide 1", "Night watch"}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.target);
    auto r = Send("GET", list.target);
    EXPECT_EQ(r.status, 200);
    // The index tells which route answered, so a page that merely looks right from another route
    // fails. These tests expect 0 for the front page, 7 for a tag's page, 8 for the site feed, 9
    // for the feed token and 10 for the JSON list; renumbering routes means changing them all.
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or(""), "7");
    EXPECT_EQ(Listed(r.body), list.listed);
  }
  auto first = Send("GET", "/tags/" + harbour);
  EXPECT_EQ(Listed(first.body).size(), 20u);
  EXPECT_THAT(first.body, HasSubstr(R"(<a rel="next" href="?page=2">Older</a>)"));
  EXPECT_THAT(first.body, HasSubstr(R"(<link rel="alternate" type="application/atom+xml")"));
  EXPECT_THAT(first.body, HasSubstr("href=\"/feeds/tags/" + harbour + ".atom\""));

  // Has to come after the lists above: until now Storm answers 200 with an empty list, and from
  // here on 404.
  DisableTag(storm);
  // An address that names nothing a reader may see gives 404, while a known address with the wrong
  // method gives 405: the favourite address takes POST only.
  const struct {
    std::string method, target;
    int status;
  } others[] = {
      {"GET", "/tags/" + storm, 404},  // disabled: hidden from readers
      {"GET", "/tags/no-such-tag", 404}, {"GET", "/tags/" + mira + "/pages", 404},     {"GET", "/tags/", 404},
      {"PUT", "/tags/" + mira, 405},     {"GET", "/tags/" + mira + "/favourite", 405},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(Send(c.method, c.target).status, c.status);
  }
}

TEST_F(FindingTest, FavouritesOfTwoReadersStayApartAndOnlyTheirOwnFormsChangeThem) {
  const std::string harbour = AddTag("Harbour"), storm = AddTag("Storm", "Event");
  Cookies ada = SignedIn("ada"), bob = SignedIn("bob"), eve = SignedIn("eve", "blocked");
  // One page has its tag as primary tag, one as ordinary tag and one has none, so the favourites
  // list must look in both places and still leave "Untagged" out.
  Write(ada, {{"name", "At the quay"}, {"body", "x"}, {"primaryTag", harbour}});
  Write(ada, {{"name", "Thunder"}, {"body", "x"}, {"tags", storm}});
  Write(ada, {{"name", "Untagged"}, {"body", "x"}});

  auto tag_page = Get(ada, "/tags/" + harbour);
  EXPECT_THAT(tag_page.body, HasSubstr("Add to my favourite tags"));
  EXPECT_EQ(tag_page.headers.Get("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(Post(ada, "/tags/" + harbour + "/favourite", {{"favourite", "1"}}).status, 303);
  EXPECT_EQ(Post(bob, "/tags/" + storm + "/favourite", {{"favourite", "1"}}).status, 303);
  EXPECT_THAT(Get(ada, "/tags/" + harbour).body, HasSubstr("Remove from my favourite tags"));

  // Refusals change nothing.
  Cookies visitor;
  // Gives the visitor a form token first. Without one the request would be refused with 403, as in
  // the "no token" row, and would never get as far as the 401 for having no user.
  OpenForm(visitor);
  // The requests are sent while this table is being built, in the order of its rows; the loop
  // after it only compares the statuses.
  const struct {
    std::string what;
    testsupport::RawResponse r;
    int status;
  } refusals[] = {
      {"no token", Send("POST", "/tags/" + storm + "/favourite", ada.Header(), "favourite=1"), 403},
      {"no user", Post(visitor, "/tags/" + storm + "/favourite", {{"favourite", "1"}}), 401},
      {"blocked", Post(eve, "/tags/" + storm + "/favourite", {{"favourite", "1"}}), 403},
      {"unclear", Post(ada, "/tags/" + storm + "/favourite", {{"favourite", "yes"}}), 400},
      {"from elsewhere",
       Post(ada, "/tags/" + storm + "/favourite", {{"favourite", "1"}}, "Origin: http://evil.example\r\n"),
       403},
  };
  for (const auto& refusal : refusals) EXPECT_EQ(refusal.r.status, refusal.status) << refusal.what;

  auto ada_front = Get(ada, "/");
  EXPECT_THAT(ada_front.body, HasSubstr(R"(<li class="tag tag-Location"><a href="/tags/)" + harbour +
                                        R"(">Harbour</a></li>)"));
  EXPECT_THAT(ada_front.body,
              HasSubstr(R"(<a id="favourites-link" href="/?favourites=1">Pages of my favourite tags</a>)"));
  EXPECT_THAT(Get(bob, "/").body, HasSubstr(R"(href="/tags/)" + storm + R"(">Storm</a></li>)"));
  // Also shows that the refused requests left no trace: had one of ada's for Storm been stored,
  // "Thunder" would be listed here too.
  EXPECT_EQ(Listed(Get(ada, "/?favourites=1").body), std::vector<std::string>{"At the quay"});
  EXPECT_EQ(Listed(Get(bob, "/?favourites=1").body), std::vector<std::string>{"Thunder"});
  EXPECT_THAT(Get(eve, "/?favourites=1").body, HasSubstr("No favourite tags yet"));
  // Without a user the parameter means nothing.
  EXPECT_EQ(Listed(Send("GET", "/?favourites=1").body).size(), 3u);

  EXPECT_EQ(Post(ada, "/tags/" + harbour + "/favourite", {{"favourite", "0"}}).status, 303);
  EXPECT_THAT(Get(ada, "/").body, HasSubstr("No favourite tags."));
  EXPECT_EQ(Listed(Get(bob, "/?favourites=1").body), std::vector<std::string>{"Thunder"});
}

TEST_F(FindingTest, TheFrontPageShowsTheActiveTagsAsLinks) {
  const std::string harbour = AddTag("Harbour"), storm = AddTag("Storm", "Event"), idle = AddTag("Idle");
  Cookies ada = SignedIn("ada");
  // Storm ends up on three pages, twice as primary tag and once as ordinary tag, and Harbour on
  // one, so Storm comes first.
  for (int i = 0; i < 2; ++i)
    Write(ada, {{"name", "S" + std::to_string(i)}, {"body", "x"}, {"primaryTag", storm}});
  Write(ada, {{"name", "H"}, {"body", "x"}, {"primaryTag", harbour}, {"tags", storm}});
  const std::string front = Send("GET", "/").body;
  const std::string storm_link =
      R"(<li class="tag tag-Event"><a href="/tags/)" + storm + R"(">Storm</a></li>)";
  const std::string harbour_link =
      R"(<li class="tag tag-Location"><a href="/tags/)" + harbour + R"(">Harbour</a></li>)";
  // The two links are joined into one string, so the match proves both their order and that
  // nothing stands between them.
  ASSERT_THAT(front, HasSubstr(storm_link + harbour_link)) << "most pages first";
  EXPECT_THAT(front, Not(HasSubstr("Idle")));
  // A write shows on the next request.
  Write(ada, {{"name", "I"}, {"body", "x"}, {"primaryTag", idle}});
  EXPECT_THAT(Send("GET", "/").body, HasSubstr(">Idle</a></li>"));
}

TEST_F(FindingTest, SearchFromTheHeaderKeepsTheWordsEscapedAndPages) {
  Cookies ada = SignedIn("ada");
  Write(ada, {{"name", "The harbour at dawn"}, {"body", "Ships left the harbour."}});
  Write(ada, {{"name", "Storm"}, {"body", "The storm hit the old lighthouse."}});
  Write(ada, {{"name", "Markup"}, {"body", "About <b>bold</b> words."}});
  for (int i = 1; i <= 22; ++i) Write(ada, {{"name", "Lantern " + std::to_string(i)}, {"body", "a lantern"}});

  // The phrase rows show that word order counts: the Storm page holds "old lighthouse", so the
  // reversed phrase finds nothing. "the at" finds nothing although a page name has both words, as
  // they are not searched for. The 201 letters are one over the limit. "lantern" matches 22 pages,
  // so page 2 holds the two oldest.
  const struct {
    std::string query;  // as sent, already encoded
    std::vector<std::string> listed;
    std::string shown;  // a part of the answer
  } cases[] = {
      {"harbour", {"The harbour at dawn"}, R"(value="harbour")"},
      {"%22old+lighthouse%22", {"Storm"}, R"(value="&#34;old lighthouse&#34;")"},
      {"%22lighthouse+old%22", {}, "No page matches."},
      {"%3Cb%3Ebold%3C%2Fb%3E", {"Markup"}, R"(value="&lt;b&gt;bold&lt;/b&gt;")"},
      {"the+at", {}, "are not searched for"},
      {"", {}, "Type a word or two to search for."},
      {std::string(201, 'a'), {}, "The search is too long: at most 200 characters."},
      {"lantern&page=2", {"Lantern 2", "Lantern 1"}, R"(<a rel="prev" href="/?page=1&amp;q=lantern">)"},
  };
  // Even an empty or overlong search answers 200, with the reason shown on the page. The last
  // check runs for every row, so neither the query nor a page's text may bring its markup through
  // unescaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Send("GET", "/?q=" + c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or(""), "0");
    EXPECT_EQ(Listed(r.body), c.listed);
    EXPECT_THAT(r.body, HasSubstr(c.shown));
    EXPECT_THAT(r.body, Not(HasSubstr("<b>bold")));
  }
  auto first = Send("GET", "/?q=lantern");
  EXPECT_EQ(Listed(first.body).size(), 20u);
  EXPECT_THAT(first.body, HasSubstr(R"(<a rel="next" href="/?page=2&amp;q=lantern">More matches</a>)"));
  // A page saved now is found on the next request; the one that holds the word twice
  // stays first.
  Write(ada, {{"name", "Harbour again"}, {"body", "x"}});
  // The older page comes first because it has the word in both name and body; by age alone
  // "Harbour again" would lead. The lower-case query finds the capitalised name as well.
  EXPECT_EQ(Listed(Send("GET", "/?q=harbour").body),
            (std::vector<std::string>{"The harbour at dawn", "Harbour again"}));
}

TEST_F(FindingTest, FeedsAreAtomWithEntityTags) {
  const std::string harbour = AddTag("Harbour & Quay");
  Cookies ada = SignedIn("ada");
  // Name and body hold characters that would break the XML if they were not escaped, and ReadFeed
  // would then fail in the parser.
  const std::string first =
      Write(ada, {{"name", "One <&>"}, {"body", "Text with *emphasis* & <script>x</script>"}});
  Write(ada, {{"name", "Two"}, {"body", "Second"}, {"primaryTag", harbour}});

  auto site = ReadFeed("/feeds/site.atom");
  ASSERT_TRUE(site.is_object());
  EXPECT_EQ(site["title"], "Test Archive");
  EXPECT_EQ(EntryTitles(site), (std::vector<std::string>{"Two", "One <&>"}));
  // Entries run from newest to oldest, so index 1 is the page written first.
  const auto& one = site["entries"][1];
  EXPECT_EQ(one["author"], "ada");
  EXPECT_EQ(one["link"], "http://127.0.0.1:" + std::to_string(port_) + "/pages/" + first);
  EXPECT_THAT(std::string(one["content"]), HasSubstr("<em>emphasis</em>"));
  EXPECT_THAT(std::string(one["content"]), Not(HasSubstr("<script>")));
  EXPECT_EQ(site["self"], "http://127.0.0.1:" + std::to_string(port_) + "/feeds/site.atom");

  auto tag = ReadFeed("/feeds/tags/" + harbour + ".atom");
  EXPECT_EQ(EntryTitles(tag), std::vector<std::string>{"Two"});
  EXPECT_EQ(tag["title"], "Harbour & Quay - Test Archive");

  // A reader that polls gets 304 for what it has, also in a list; a save changes the tag.
  auto r = Send("GET", "/feeds/site.atom");
  const std::string etag(r.headers.Get("ETag").value_or(""));
  ASSERT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{32}\""));
  EXPECT_EQ(r.headers.Get("X-Route-Index").value_or(""), "8");
  // Four ways a client may send the tag: alone, in a list after another one, marked weak, and "*"
  // for anything. HTTP compares If-None-Match weakly, so the W/ prefix makes no difference, and a
  // 304 repeats the tag but has no body.
  for (const std::string& match : {etag, "\"x\", " + etag, "W/" + etag, std::string("*")}) {
    auto again = Send("GET", "/feeds/site.atom", "If-None-Match: " + match + "\r\n");
    EXPECT_EQ(again.status, 304) << match;
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.headers.Get("ETag").value_or(""), etag);
  }
  EXPECT_EQ(Send("GET", "/feeds/site.atom", "If-None-Match: \"other\"\r\n").status, 200);
  Write(ada, {{"name", "Three"}, {"body", "x"}});
  auto changed = Send("GET", "/feeds/site.atom", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers.Get("ETag").value_or(""), etag);

  // Ten entries at most, the newest pages.
  for (int i = 4; i <= 12; ++i) Write(ada, {{"name", "Page " + std::to_string(i)}, {"body", "x"}});
  auto full = EntryTitles(ReadFeed("/feeds/site.atom"));
  ASSERT_EQ(full.size(), 10u);
  EXPECT_EQ(full.front(), "Page 12");
  EXPECT_EQ(full.back(), "Three");

  // The pages that list the same pages name their feed.
  EXPECT_THAT(
      Send("GET", "/").body,
      HasSubstr(
          R"(<link rel="alternate" type="application/atom+xml" title="Test Archive" href="/feeds/site.atom">)"));
  for (const char* target :
       {"/feeds/tags/no-such-tag.atom", "/feeds/site", "/feeds/other.atom", "/feeds/tags/.atom"}) {
    EXPECT_EQ(Send("GET", target).status, 404) << target;
  }
  EXPECT_EQ(Send("POST", "/feeds/site.atom").status, 405);
}

TEST_F(FindingTest, TheFavouritesFeedNeedsTheReadersCurrentToken) {
  const std::string harbour = AddTag("Harbour");
  Cookies ada = SignedIn("ada"), bob = SignedIn("bob");
  Write(ada, {{"name", "At the quay"}, {"body", "x"}, {"primaryTag", harbour}});
  Write(ada, {{"name", "Elsewhere"}, {"body", "x"}});
  ASSERT_EQ(Post(ada, "/tags/" + harbour + "/favourite", {{"favourite", "1"}}).status, 303);
  EXPECT_THAT(Get(ada, "/").body, HasSubstr("Make a feed of my favourite tags"));

  auto made = Post(ada, "/account/feed-token", {});
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.headers.Get("X-Route-Index").value_or(""), "9");
  // The new token comes back as a cookie, which Post has put into ada's set. A later Post to the
  // same address overwrites it, so the old value is copied here for the checks after the renewal.
  const std::string token = ada.values["feedtoken"];
  ASSERT_EQ(token.size(), 32u);
  const std::string address = "/feeds/favourites/" + token + ".atom";
  auto front = Get(ada, "/?favourites=1");
  EXPECT_THAT(front.body, HasSubstr(R"(<a id="favourites-feed" class="feed" href=")" + address + "\">"));
  EXPECT_THAT(
      front.body,
      HasSubstr(R"(type="application/atom+xml" title="Pages of my favourite tags - Test Archive" href=")" +
                address));
  EXPECT_EQ(front.headers.Get("Cache-Control").value_or(""), "no-store");
  // The token is the reader's alone: another reader with it in their browser sees no link.
  Cookies bob_with_adas = bob;
  bob_with_adas.values["feedtoken"] = token;
  EXPECT_THAT(Get(bob_with_adas, "/").body, Not(HasSubstr(token)));
  EXPECT_THAT(Send("GET", "/").body, Not(HasSubstr(token)));

  auto feed = ReadFeed(address);  // no cookie: feed readers send none
  EXPECT_EQ(EntryTitles(feed), std::vector<std::string>{"At the quay"});
  EXPECT_EQ(Send("GET", address).headers.Get("Cache-Control").value_or(""), "private, no-cache");

  ASSERT_EQ(Post(ada, "/account/feed-token", {}).status, 303);
  const std::string renewed = ada.values["feedtoken"];
  EXPECT_NE(renewed, token);
  EXPECT_EQ(Send("GET", address).status, 404) << "the old address ends";
  EXPECT_EQ(Send("GET", "/feeds/favourites/" + renewed + ".atom").status, 200);
  // A well-formed token that nobody holds gets the same 404 as a malformed one, so the answer does
  // not tell them apart.
  EXPECT_EQ(Send("GET", "/feeds/favourites/" + std::string(32, '0') + ".atom").status, 404);
  EXPECT_EQ(Send("GET", "/feeds/favourites/not-a-token.atom").status, 404);
  EXPECT_EQ(Send("POST", "/account/feed-token", ada.Header(), "").status, 403) << "without the form token";
  EXPECT_EQ(Send("POST", "/account/feed-token", "", "").status, 403);
  EXPECT_EQ(Send("GET", "/account/feed-token").status, 405);
  // Looks for the token itself in the digest column: no row may come back, as the table must not
  // hold what the address contains.
  EXPECT_EQ(admin_->Query("SELECT 1 FROM quillnest.feed_token WHERE digest=?", {renewed})->Next(), false)
      << "only the digest is stored";
}

TEST_F(FindingTest, PagesAsJSONAreReadOnly) {
  const std::string harbour = AddTag("Harbour"), storm = AddTag("Storm", "Event");
  Cookies ada = SignedIn("ada");
  const std::string id = Write(ada, {{"name", "Quay"},
                                     {"category", "story"},
                                     {"body", "Body *md*"},
                                     {"primaryTag", harbour},
                                     {"tags", storm}});
  Write(ada, {{"name", "Other"}, {"body", "the harbour"}});

  auto list = Send("GET", "/api/pages");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("X-Route-Index").value_or(""), "10");
  EXPECT_EQ(list.headers.Get("Content-Type").value_or(""), "application/json; charset=utf-8");
  // ordered_json keeps the members in the order they were sent; plain json would sort them by
  // name, and the key list below could not check the order.
  auto headers = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(headers.size(), 2u);
  const auto& quay = headers[1];
  std::vector<std::string> keys;
  for (const auto& [key, value] : quay.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "author", "category", "fictionalDate",
                                            "publishDate", "editDate", "dated", "primaryTag"}));
  EXPECT_EQ(quay["primaryTag"].dump(), R"({"ID":")" + harbour + R"(","Type":"Location","Name":"Harbour"})");
  // A page with no primary tag still has the member, set to null, so every header has the same
  // keys.
  EXPECT_EQ(headers[0]["primaryTag"], nullptr);

  // "Quay" is tagged Harbour but does not have the word in its name or body, so ?q=harbour finds
  // only "Other": tag names are not searched. A page number past the end gives an empty array with
  // 200.
  const struct {
    std::string query;
    std::vector<std::string> names;
  } filters[] = {
      {"?tag=" + storm, {"Quay"}},
      {"?category=story", {"Quay"}},
      {"?q=harbour", {"Other"}},
      {"?page=2", {}},
  };
  for (const auto& f : filters) {
    auto r = Send("GET", "/api/pages" + f.query);
    EXPECT_EQ(r.status, 200) << f.query;
    std::vector<std::string> names;
    for (const auto& h : nlohmann::json::parse(r.body)) names.push_back(h["name"]);
    EXPECT_EQ(names, f.names) << f.query;
  }
  // Unlike the front page, which answers an empty search with 200 and a hint, the JSON list
  // refuses it.
  EXPECT_EQ(Send("GET", "/api/pages?q=").status, 400);
  EXPECT_EQ(Send("GET", "/api/pages?tag=no-such-tag").body, R"({"error":"tag not found"})");

  auto one = nlohmann::ordered_json::parse(Send("GET", "/api/pages/" + id).body);
  EXPECT_EQ(one["body"], "Body *md*");
  // The primary tag counts as one of the page's tags and comes first here, so Storm is at index 1.
  EXPECT_EQ(one["tags"].size(), 2u);
  EXPECT_EQ(one["tags"][1]["Name"], "Storm");
  EXPECT_EQ(Send("GET", "/api/pages/0123456789abcdef01234567").status, 404);
  EXPECT_EQ(Send("GET", "/api/pages/a/b").body, "Invalid ID: a/b");
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    // POST goes to the list and the other methods to the single page, so both addresses are shown
    // to take GET only.
    auto r = Send(method, std::string("/api/pages") + (std::string(method) == "POST" ? "" : "/" + id),
                  ada.Header());
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.headers.Get("Allow").value_or(""), "GET") << method;
  }
}

// With the site's own templates for the index page only and the new tables empty, the
// front page with a search or the favourites is what it always was, to the byte; a tag's
// page answers 503 with one log line.
class FindingWithOnlyTheIndexTemplatesTest : public FindingTest {
 protected:
  // Replaces FindingTest::SetUp instead of extending it, so the program is started once, with the
  // reduced templates. admin_ is not opened here, so tests of this class must not call AddTag.
  void SetUp() override {
    AppFixture::SetUp();
    auto& mariadb = testsupport::MariaDBServer::Shared();
    for (auto table : kFindingTables) ASSERT_THAT(mariadb.Truncate({table}), testsupport::IsOk());
    ASSERT_THAT(mariadb.Truncate(), testsupport::IsOk());
    StartWithOnlyTheIndexTemplates();
  }
};

TEST_F(FindingWithOnlyTheIndexTemplatesTest, TheFrontPageIsAsBeforeAndATagsPageAnswers503) {
  const std::string expected = "<p>Index - Test Archive[none||0|0||Index - Test Archive]</p>\n";
  // Each of these would change the front page of the full site, through results, a hint or an
  // error; here all six must give the same bytes and no Cache-Control header.
  for (const std::string& target :
       std::vector<std::string>{"/?q=harbour", "/?q=", "/?q=" + std::string(201, 'a'), "/?q=%22the%22",
                                "/?favourites=1", "/?q=a&page=3"}) {
    SCOPED_TRACE(target);
    auto r = Send("GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or(""), "0");
    EXPECT_FALSE(r.headers.Get("Cache-Control"));
  }
  // Asked three times so that the log check below can tell one line per program run from one line
  // per request.
  for (int i = 0; i < 3; ++i) {
    auto r = Send("GET", "/tags/0123456789abcdef01234567");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "This page is not available.");
  }
  // Feeds need no template.
  EXPECT_EQ(Send("GET", "/feeds/site.atom").status, 200);
  auto lines = testsupport::Lines(app_->Stderr());
  // Two lines in all: one from before, and one for the template although three requests got a 503.
  // The feed request must not have logged anything either. ASSERT, because lines[1] is read next.
  ASSERT_EQ(lines.size(), 2u) << app_->Stderr();
  EXPECT_THAT(lines[1], HasSubstr("Tag page template: "));
}

}  // namespace
}  // namespace apptest
