// Signing in and out through the program's own pages, against the stand-in wiki and a
// real MariaDB.
#include <gmock/gmock.h>

#include <map>
#include <regex>
#include <thread>

#include "app/signin_site.hpp"
#include "http/request.hpp"
#include "support/mariadb_server.hpp"
#include "support/raw_client.hpp"
#include "support/silent_listener.hpp"
#include "wiki/fake_wiki.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Accepts every name with the password "right" (after the usual token round), refuses
// every other password.
wiki::testing::FakeReply WikiReply(const wiki::testing::RecordedRequest& request) {
  // The reply depends on the form fields alone: a post without lgtoken gets the token "tk", and a
  // post with one is judged by its password. The token's value is not compared, so any non-empty
  // lgtoken passes the first step.
  http::FormValues form;
  http::ParseQuery(request.body, form);
  // A field that is absent and one sent empty both come back as "". The count check has to come
  // first, because front() needs a value to be there.
  auto value = [&](const char* name) { return form.count(name) ? form[name].front() : std::string(); };
  if (value("lgtoken").empty()) return wiki::testing::Json(R"({"login":{"result":"NeedToken","token":"tk"}})");
  if (value("lgpassword") == "right") return wiki::testing::Json(R"({"login":{"result":"Success"}})");
  return wiki::testing::Json(R"({"login":{"result":"Failed","reason":"Incorrect password"}})");
}

// The program is started in SetUp, so a derived fixture that wants another configuration sets the
// fields below first and then calls SignInTest::SetUp.
class SignInTest : public SignInSiteTest {
 protected:
  void SetUp() override {
    // This runs before StartSite, which copies files into the site folder and starts the program.
    // A fatal failure inside StartSite returns only from that function, but googletest then skips
    // the test body.
    AppFixture::SetUp();
    StartSite(wiki_.Url(), with_signin_page_, more_settings_);
  }

  // Counts the requests recorded since the fixture was built, token rounds included. Tests compare
  // it around an attempt to show that the attempt was refused before the wiki was asked.
  std::size_t WikiCalls() const { return wiki_.Requests().size(); }

  bool with_signin_page_ = true;
  // Pasted as text behind the last section of the JSON configuration, so a value must begin with a
  // comma. Empty adds nothing.
  std::string more_settings_;
  // Built with the fixture, before SetUp runs, so its URL is known when the configuration is
  // written.
  wiki::testing::FakeWiki wiki_{WikiReply};
};

TEST_F(SignInTest, SignInAndOutFromTheBrowser) {
  Cookies jar;
  EXPECT_THAT(FrontPage(jar), HasSubstr(R"(href="/auth/signin">Sign in</a>)"));
  OpenForm(jar);

  auto signed_in = PostSignIn(jar, "Alice", "right", "/about?x=1");
  EXPECT_EQ(signed_in.status, 303) << signed_in.body;
  EXPECT_EQ(signed_in.headers.Get("Location").value_or(""), "/about?x=1");
  auto cookies = signed_in.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_THAT(std::string(cookies[0]),
              testing::MatchesRegex("sessid=[0-9a-f]{32}; Path=/; Max-Age=259200; HttpOnly; SameSite=Lax"));
  EXPECT_THAT(std::string(cookies[1]),
              testing::MatchesRegex("csrf=[0-9a-f]{32}; Path=/; Max-Age=259200; HttpOnly; SameSite=Strict"));
  const std::string session = jar.values["sessid"];

  std::string page = FrontPage(jar);
  EXPECT_THAT(page, HasSubstr("Signed in as <strong>Alice</strong> <span class=\"role\">member</span>"));
  EXPECT_THAT(page, HasSubstr(R"(<input type="hidden" name="csrf" value=")" + jar.values["csrf"] + "\""));
  EXPECT_THAT(Send("GET", "/auth/signin", jar.Header()).body, HasSubstr("You are signed in"));

  // A browser that lost its token cookie is given a new one with the page, and the
  // sign-out form carries it.
  jar.values.erase("csrf");
  auto again = Send("GET", "/", jar.Header());
  jar.Take(again);
  ASSERT_EQ(jar.values["csrf"].size(), 32u);
  EXPECT_THAT(again.body,
              HasSubstr(R"(<input type="hidden" name="csrf" value=")" + jar.values["csrf"] + "\""));

  auto signed_out = Send("POST", "/auth/signout", jar.Header(), Form({{"csrf", jar.values["csrf"]}}));
  EXPECT_EQ(signed_out.status, 303);
  EXPECT_EQ(signed_out.headers.Get("Location").value_or(""), "/");
  EXPECT_EQ(signed_out.headers.Get("Set-Cookie").value_or(""),
            "sessid=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The session is gone from the store, not only from the browser.
  EXPECT_THAT(Send("GET", "/", "Cookie: sessid=" + session + "\r\n").body, HasSubstr("Not signed in"));
}

TEST_F(SignInTest, FormsFromElsewhereAreRefusedWithoutAskingTheWiki) {
  Cookies jar;
  OpenForm(jar);
  const std::string token = jar.values["csrf"];
  const std::string cookie = "Cookie: csrf=" + token + "\r\n";
  const std::string good = Form({{"csrf", token}, {"username", "Alice"}, {"password", "right"}});
  struct Case {
    std::string name, headers, body;
  } cases[] = {
      {"origin of another site", cookie + "Origin: https://evil.example\r\n", good},
      {"origin on another port", cookie + "Origin: http://127.0.0.1:1\r\n", good},
      {"opaque origin", cookie + "Origin: null\r\n", good},
      {"referer of another site", cookie + "Referer: https://evil.example/form\r\n", good},
      {"cross-site fetch", cookie + "Sec-Fetch-Site: cross-site\r\n", good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("POST", "/auth/signin", c.headers, c.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(std::string(r.headers.Get("Content-Type").value_or("")), StartsWith("text/plain"));
    EXPECT_FALSE(r.headers.Has("Set-Cookie"));
    auto out = Send("POST", "/auth/signout", c.headers, c.body);
    EXPECT_EQ(out.status, 403);
  }
  EXPECT_EQ(WikiCalls(), 0u);

  // The same post from this site's own page goes through.
  auto same_site = Send("POST", "/auth/signin",
                        cookie + "Origin: http://127.0.0.1:" + std::to_string(port_) +
                            "\r\nSec-Fetch-Site: same-origin\r\n",
                        good);
  EXPECT_EQ(same_site.status, 303) << same_site.body;
}

// A form of this site whose token went stale (the visitor signed in or out in another
// tab, or the token cookie expired): the form again, still 403, with the name as typed
// and a token that holds, and nothing asked of the wiki.
TEST_F(SignInTest, AnExpiredFormIsShownAgainWithTheNameAndAFreshToken) {
  Cookies jar;
  OpenForm(jar);
  const std::string token = jar.values["csrf"];
  struct Case {
    std::string name, cookies, field;
    bool new_token;  // the browser holds no token, so the page gives one
  } cases[] = {
      {"stale token", "Cookie: csrf=" + token + "\r\n", std::string(32, 'a'), false},
      {"no token in the form", "Cookie: csrf=" + token + "\r\n", "", false},
      {"no token cookie", "", token, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        Send("POST", "/auth/signin", c.cookies,
             Form({{"csrf", c.field}, {"username", "Ann \"B\""}, {"password", "right"}, {"next", "/about"}}));
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(std::string(r.headers.Get("Content-Type").value_or("")), StartsWith("text/html"));
    EXPECT_THAT(r.body, HasSubstr("The form had expired; please sign in again."));
    EXPECT_THAT(r.body, HasSubstr(R"(value="Ann &#34;B&#34;")"));
    EXPECT_THAT(r.body, HasSubstr(R"(name="next" value="/about")"));
    Cookies after;
    after.Take(r);
    const std::string holds = c.new_token ? after.values["csrf"] : token;
    EXPECT_EQ(holds.size(), 32u);
    EXPECT_THAT(r.body, HasSubstr(R"(name="csrf" value=")" + holds + "\""));
    // That form goes through.
    auto again = Send("POST", "/auth/signin", "Cookie: csrf=" + holds + "\r\n",
                      Form({{"csrf", holds}, {"username", "Ann"}, {"password", "right"}}));
    EXPECT_EQ(again.status, 303);
  }
  EXPECT_EQ(WikiCalls(), 2u * 3);  // the three forms that went through
}

TEST_F(SignInTest, OnlyLocalPathsAreFollowedAfterSigningIn) {
  // Each pair is the requested path and the expected Location. Browsers read a backslash as a
  // slash and drop tabs and newlines inside a URL, so "/\t/evil.example" would become
  // "//evil.example", another host. The case with a NUL gives its length, 3, since a plain literal
  // would end after "/" and test nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"/about", "/about"},
      {"/ui/app.js?a=b#c", "/ui/app.js?a=b#c"},
      {"", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"https://evil.example", "/"},
      {"javascript:alert(1)", "/"},
      {"evil.example", "/"},
      {"/\r\nSet-Cookie: x=1", "/"},
      {"/\n/evil.example", "/"},
      {"/\t/evil.example", "/"},
      {std::string("/\0x", 3), "/"},
      {"/a\\..\\\\evil.example", "/"},
  };
  for (const auto& [next, location] : cases) {
    SCOPED_TRACE(next);
    Cookies jar;
    OpenForm(jar);
    auto r = PostSignIn(jar, "Alice", "right", next);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.Get("Location").value_or("<none>"), location);
  }
}

TEST_F(SignInTest, RepeatedFailuresAreHeldBackWithoutAskingTheWiki) {
  Cookies jar;
  OpenForm(jar);
  for (int i = 0; i < 5; ++i) {
    auto r = PostSignIn(jar, "mallory", "guess" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_THAT(r.body, HasSubstr("Wrong user name or password."));
    EXPECT_THAT(r.body, HasSubstr(R"(value="mallory")"));
  }
  const std::size_t calls = WikiCalls();

  // The password is right this time, so a 429 shows that the hold is applied before the password
  // is looked at.
  auto held = PostSignIn(jar, "mallory", "right");
  EXPECT_EQ(held.status, 429);
  // Without the header the value is 0, which fails the range check below instead of making stoi
  // throw.
  int retry_after = std::stoi(std::string(held.headers.Get("Retry-After").value_or("0")));
  EXPECT_GT(retry_after, 890);
  EXPECT_LE(retry_after, 900);
  // The address is held back for any name, and the name from any address.
  EXPECT_EQ(PostSignIn(jar, "bob", "right").status, 429);
  // The five failures were for "mallory" from another address; the capital letter does not give
  // the name a fresh count.
  EXPECT_EQ(PostSignIn(jar, "Mallory", "right", "/", "127.0.0.2").status, 429);
  EXPECT_EQ(WikiCalls(), calls);

  // Another name from another address still signs in.
  auto other = PostSignIn(jar, "bob", "right", "/", "127.0.0.2");
  // Bob was refused a moment ago from the held address, and this address has just sent a refused
  // attempt for Mallory. Neither refusal holds back this sign-in.
  EXPECT_EQ(other.status, 303);
}

TEST_F(SignInTest, APlantedSessionIsClosedAndNotHandedBack) {
  Cookies eve;
  OpenForm(eve);
  ASSERT_EQ(PostSignIn(eve, "Eve", "right").status, 303);
  const std::string planted = eve.values["sessid"];

  // Alice's browser was made to carry Eve's session ID.
  Cookies alice;
  // OpenForm sends this ID along and adds the form token to the jar, so the sign-in below arrives
  // with Eve's session.
  alice.values["sessid"] = planted;
  OpenForm(alice);
  ASSERT_EQ(PostSignIn(alice, "Alice", "right").status, 303);
  EXPECT_NE(alice.values["sessid"], planted);
  EXPECT_THAT(FrontPage(alice), HasSubstr("<strong>Alice</strong>"));
  // Eve's jar still holds the planted ID, so this shows the session itself was closed, not merely
  // replaced in Alice's browser.
  EXPECT_THAT(FrontPage(eve), HasSubstr("Not signed in"));
}

TEST_F(SignInTest, HostileNamesAreShownEscaped) {
  Cookies jar;
  OpenForm(jar);
  // The length of 13 keeps the NUL and the "y" behind it, which a plain literal would cut off.
  auto r = PostSignIn(jar, std::string("<b>x</b>\"'&\0y", 13), "wrong");
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.body, HasSubstr("&lt;b&gt;x&lt;/b&gt;&#34;&#39;&amp;"));
  EXPECT_THAT(r.body, Not(HasSubstr("<b>x")));
  EXPECT_EQ(r.body.find('\0'), std::string::npos);
  // Neither the password nor the raw wiki reply reach the page or the log.
  EXPECT_THAT(r.body, Not(HasSubstr("Incorrect password")));
  EXPECT_THAT(app_->Stderr(), Not(HasSubstr("wrong")));
}

TEST_F(SignInTest, ABotPasswordNameStaysSignedInOnEverySignIn) {
  // The jar is new in each round but the database is not emptied, so the second sign-in meets
  // whatever the first one stored.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first sign-in" : "second sign-in");
    Cookies jar;
    OpenForm(jar);
    ASSERT_EQ(PostSignIn(jar, "alice@peerbot", "right").status, 303);
    EXPECT_THAT(FrontPage(jar), HasSubstr("Signed in as <strong>alice@peerbot</strong>"));
  }
}

TEST_F(SignInTest, FailuresSayWhatToDoAndLogWhy) {
  Cookies jar;
  OpenForm(jar);
  auto empty = PostSignIn(jar, "Alice", "");
  EXPECT_EQ(empty.status, 401);
  EXPECT_THAT(empty.body, HasSubstr("Enter your wiki user name and password."));

  wiki_.SetHandler([](const wiki::testing::RecordedRequest&) {
    return wiki::testing::FakeReply{
        .body = "<html>down for maintenance</html>", .status = 503, .content_type = "text/html"};
  });
  auto down = PostSignIn(jar, "Alice", "right");
  EXPECT_EQ(down.status, 401);
  EXPECT_THAT(down.body, HasSubstr("The wiki could not be reached, try again later."));
  EXPECT_THAT(down.body, Not(HasSubstr("maintenance")));
  // The log says which address answered what.
  EXPECT_THAT(app_->Stderr(),
              HasSubstr(" Sign-in: \"Alice\" from 127.0.0.1 failed: Login failed " + wiki_.Url() +
                        " answered 503 text/html (\"<html>down for maintenance</html>\"), not JSON; "));
}

// Who signs in and who is guessing: every outcome is one line with the name as typed and
// the client's address, never the password.
TEST_F(SignInTest, SignInsSignOutsAndGuessesAreLogged) {
  Cookies jar;
  OpenForm(jar);
  ASSERT_EQ(PostSignIn(jar, "Alice", "right").status, 303);
  ASSERT_EQ(Send("POST", "/auth/signout", jar.Header(), Form({{"csrf", jar.values["csrf"]}})).status, 303);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(PostSignIn(jar, "mallory\n2026/01/01", "guess-" + std::to_string(i)).status, 401);
  EXPECT_EQ(PostSignIn(jar, "mallory", "right").status, 429);

  std::vector<std::string> lines;
  for (const auto& line : testsupport::Lines(app_->Stderr())) {
    if (line.find(" Sign-") != std::string::npos) lines.push_back(line.substr(20));
  }
  ASSERT_GE(lines.size(), 4u) << app_->Stderr();
  EXPECT_EQ(lines[0], "Sign-in: \"Alice\" from 127.0.0.1 signed in as \"Alice\"");
  EXPECT_EQ(lines[1], "Sign-out: \"Alice\" from 127.0.0.1");
  // A name cannot start a line of its own; the wiki's reason is kept.
  EXPECT_EQ(
      lines[2],
      "Sign-in: \"mallory\\x0A2026/01/01\" from 127.0.0.1 refused: Login failed Error logging in: Failed "
      "(Incorrect password)");
  EXPECT_THAT(
      lines.back(),
      testing::MatchesRegex("Sign-in: \"mallory\" from 127\\.0\\.0\\.1 held back for [0-9]+ s after too many "
                            "refused sign-ins"));
  EXPECT_THAT(app_->Stderr(), Not(HasSubstr("guess-")));
  EXPECT_THAT(app_->Stderr(), Not(HasSubstr("right")));
}

// With the defaults, a wiki that accepts the connection and never answers: the sign-in
// gives up in time for the visitor to get the page, within the server's write time-out.
TEST_F(SignInTest, AWikiThatNeverAnswersStillGivesThePage) {
  testsupport::SilentListener wiki;
  app_.reset();
  StartSite("http://127.0.0.1:" + std::to_string(wiki.port()) + "/w/api.php");

  Cookies jar;
  OpenForm(jar);
  auto r = PostSignIn(jar, "Alice", "right");
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(r.body, HasSubstr("The wiki could not be reached, try again later."));
  EXPECT_THAT(app_->Stderr(), HasSubstr("Sign-in: \"Alice\" from 127.0.0.1 failed: Login failed "));
  EXPECT_THAT(app_->Stderr(), Not(HasSubstr("http: the handler for")));
}

// What a newcomer sees of the sample templates: the site's title as the heading (the
// page's own in the window title), an icon under /ui/ (so that browsers do not fetch
// /favicon.ico, which would render the front page), and no link to the sign-in page on
// the sign-in page itself.
TEST_F(SignInTest, TheSamplePagesHeadingIconAndLinks) {
  const std::string front = FrontPage(Cookies{});
  EXPECT_THAT(front, HasSubstr("<title>Index - Test Archive</title>"));
  EXPECT_THAT(front, HasSubstr("<h1>Test Archive</h1>"));
  EXPECT_THAT(front, HasSubstr(R"(<link rel="icon" href="/ui/logo.svg" type="image/svg+xml">)"));
  EXPECT_THAT(front, HasSubstr(R"(id="signin-link")"));
  EXPECT_EQ(Send("GET", "/ui/logo.svg").status, 200);
  EXPECT_THAT(Send("GET", "/ui/app.js").body, Not(HasSubstr("Visited")));

  const std::string signin = Send("GET", "/auth/signin").body;
  EXPECT_THAT(signin, HasSubstr("<title>Sign in - Test Archive</title>"));
  EXPECT_THAT(signin, HasSubstr("<h1>Test Archive</h1>"));
  EXPECT_THAT(signin, Not(HasSubstr(R"(id="signin-link")")));
  EXPECT_THAT(signin, HasSubstr(R"(id="signin-submit")"));
}

TEST_F(SignInTest, MethodsAndPlaces) {
  auto get_out = Send("GET", "/auth/signout");
  EXPECT_EQ(get_out.status, 405);
  EXPECT_EQ(get_out.headers.Get("Allow").value_or(""), "POST");
  EXPECT_EQ(Send("PUT", "/auth/signin").headers.Get("Allow").value_or(""), "GET, HEAD, POST");
  EXPECT_EQ(Send("GET", "/auth/signin").headers.Get("X-Route-Index").value_or(""), "2");
  EXPECT_EQ(Send("GET", "/auth/other").status, 404);
  EXPECT_EQ(Send("GET", "/auth").headers.Get("X-Route-Index").value_or(""), "0");
}

// Behind a reverse proxy every visitor arrives from the proxy's address: the address the
// proxy names is the one held back, and only a trusted proxy may name one.
class SignInBehindAProxyTest : public SignInTest {
 protected:
  void SetUp() override {
    // Must be set before SignInTest::SetUp, which writes the configuration and starts the program.
    more_settings_ = R"(,"log":{"trustedProxies":"127.0.0.2"})";
    SignInTest::SetUp();
  }
};

TEST_F(SignInBehindAProxyTest, TheClientThatTheProxyNamesIsHeldBack) {
  Cookies jar;
  OpenForm(jar);
  const std::string proxy = "127.0.0.2";
  const std::string guesser = "X-Forwarded-For: 203.0.113.7\r\n";
  // Every guess uses another name, so only the address can collect five failures.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(PostSignIn(jar, "name" + std::to_string(i), "guess", "/", proxy, guesser).status, 401);
  }
  EXPECT_EQ(PostSignIn(jar, "bob", "right", "/", proxy, guesser).status, 429);
  EXPECT_EQ(PostSignIn(jar, "bob", "right", "/", proxy, "X-Forwarded-For: 203.0.113.8\r\n").status, 303)
      << "another visitor behind the same proxy";

  // A client that is no trusted proxy cannot step around the count with the header.
  for (int i = 0; i < 5; ++i) {
    // The header names the visitor already held back above, yet the answer is 401 and not 429:
    // from this address it is ignored.
    EXPECT_EQ(PostSignIn(jar, "other" + std::to_string(i), "guess", "/", "127.0.0.3", guesser).status, 401);
  }
  EXPECT_EQ(PostSignIn(jar, "carol", "right", "/", "127.0.0.3", "X-Forwarded-For: 203.0.113.9\r\n").status, 429);
}

class SignInWithSessionsInTheTableTest : public SignInTest {
 protected:
  void SetUp() override {
    more_settings_ = R"(,"sessions":{"store":"db"})";
    SignInTest::SetUp();
  }
};

// A wiki name beyond the Basic Multilingual Plane signs in: its row and its session's
// row hold it, and a restarted server still knows the visitor.
TEST_F(SignInWithSessionsInTheTableTest, ANameBeyondTheBasicMultilingualPlane) {
  const std::string name = "Ann\xF0\x9F\x98\x80";  // "Ann" and a smiling face
  Cookies jar;
  OpenForm(jar);
  auto signed_in = PostSignIn(jar, name, "right");
  ASSERT_EQ(signed_in.status, 303) << signed_in.body << app_->Stderr();
  EXPECT_EQ(UserRows(), std::vector<std::string>{name});
  app_.reset();
  StartSite(wiki_.Url(), true, more_settings_, /*keep_tables=*/true);
  EXPECT_THAT(FrontPage(jar), HasSubstr("Signed in as <strong>" + name + "</strong>"));
}

class SignInWithoutItsPageTest : public SignInTest {
 protected:
  void SetUp() override {
    with_signin_page_ = false;
    SignInTest::SetUp();
  }
};

TEST_F(SignInWithoutItsPageTest, StartsAsBeforeAndAnswersPlainly) {
  Send("GET", "/");
  auto lines = testsupport::Lines(app_->Stderr());
  // The one line is the start message StartSite waited for; neither the missing template nor the
  // front page request adds another.
  ASSERT_EQ(lines.size(), 1u) << app_->Stderr();
  auto r = Send("GET", "/auth/signin");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "The sign-in page is not available.");
  // Read again, because the request above adds the second line. The count is asserted before
  // lines[1] is used.
  lines = testsupport::Lines(app_->Stderr());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], HasSubstr("Sign-in page: "));
}

}  // namespace
}  // namespace apptest
