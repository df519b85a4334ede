/*
 * Drives the wiki sign-in client over real HTTP against a fake wiki on this machine, which gives
 * prepared replies and records what it was sent. A sign-in posts the name and password. If the
 * wiki answers NeedToken, the client posts them once more with the token and the session cookie
 * from the first reply. The tests compare the outcome, reduced to one string by Outcome, and then
 * the recorded requests. Scripted replies are used up in order, so their order in a list is the
 * order of the calls.
 */
#include "wiki/client.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_wiki.hpp"
#include "support/status_matchers.hpp"

using testsupport::IsOk;

namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Matcher;
using wiki::testing::ClosedPort;
using wiki::testing::FakeReply;
using wiki::testing::FakeWiki;
using wiki::testing::Json;
using wiki::testing::RecordedRequest;
using Framing = wiki::testing::FakeReply::Framing;

// Stands for success in the strings Outcome gives, so that one string matcher can describe a
// success as well as an error.
const std::string kSignedIn = "<signed in>";

// An address the client refuses throws here, which ends the test with the client's own message
// instead of letting it go on without a client.
wiki::Client MakeClient(const std::string& url) {
  util::Result<wiki::Client> created = wiki::Client::Create(url, wiki::ProgramUserAgent());
  if (!created) throw std::runtime_error("Create failed: " + created.error().message);
  return std::move(created).value();
}

std::string Outcome(const util::Result<std::string>& account) {
  return account.ok() ? kSignedIn : account.error().message;
}

// Takes the expected text from the JSON library itself, so the tests don't depend on its wording.
// Text that parses after all gives "parsed: ...", which then fails to match instead of passing
// unnoticed.
std::string JsonReaderMessage(const std::string& text) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    return "parsed: " + parsed.dump();
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

// The token is pasted into the JSON as it stands, so a caller must escape it first: a backslash in
// the token has to be passed as two.
FakeReply NeedToken(std::string token = "abc") {
  return Json(R"({"login":{"result":"NeedToken","token":")" + token + R"("}})");
}
FakeReply Success() { return Json(R"({"login":{"result":"Success","lgusername":"Ann"}})"); }

// `outcome` is matched against the string from Outcome, and a plain string there must match it
// whole. `requests` is the number of calls the wiki must have seen, which may be smaller than the
// number of replies prepared.
struct LoginCase {
  std::string name;
  std::vector<FakeReply> replies;
  Matcher<std::string> outcome;
  size_t requests;
};

// What a failing case's message shows of it (instead of its bytes).
void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginReplies : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginReplies, SignInFollowsTheWikisReplies) {
  const LoginCase& c = GetParam();
  FakeWiki wiki(c.replies);
  wiki::Client client = MakeClient(wiki.Url());
  EXPECT_THAT(Outcome(client.Login("Ann", "secret")), c.outcome);
  // The count shows calls that the outcome can't: a client that tried a third time after two
  // NeedToken replies would be caught here too.
  EXPECT_EQ(wiki.Requests().size(), c.requests);
}

// Must stay within 80 bytes, the length at which an error message cuts the quoted body. It has 60,
// so the "Html" case expects it whole, while "HtmlOnSecondCall" adds 100 times "x" and expects 20
// of them before the dots. With a longer text, 80 - kHtml.size() would wrap round to a huge count.
const std::string kHtml = "<!DOCTYPE html><html><body>Service unavailable</body></html>";

// The last argument makes each case's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores. A result that is missing or isn't text is reported as
// an empty one, hence the messages that end right after the colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginReplies,
    ::testing::Values(
        LoginCase{"SuccessAtOnce", {Success()}, kSignedIn, 1},
        LoginCase{"NeedTokenThenSuccess", {NeedToken(), Success()}, kSignedIn, 2},
        // A third reply is ready but never asked for.
        LoginCase{"NeedTokenTwice", {NeedToken(), NeedToken(), Success()}, "Error logging in: NeedToken", 2},
        // The wiki's reason follows the result, on one line.
        LoginCase{
            "Failed",
            {Json(R"({"login":{"result":"Failed","reason":"Incorrect password.\nTry again."}})"), Success()},
            "Error logging in: Failed (Incorrect password. Try again.)",
            1},
        LoginCase{"FailedWithoutReason",
                  {Json(R"({"login":{"result":"Failed","reason":""}})")},
                  "Error logging in: Failed",
                  1},
        LoginCase{"NoResult", {Json(R"({"login":{}})")}, "Error logging in: ", 1},
        LoginCase{"NoLoginObject", {Json(R"({"batchcomplete":""})")}, "Error logging in: ", 1},
        LoginCase{"ResultNotText", {Json(R"({"login":{"result":7}})")}, "Error logging in: ", 1},
        // The second reply is read over the first, so the first result stands.
        LoginCase{"SecondReplyWithoutResult",
                  {NeedToken(), Json(R"({"login":{"token":"other"}})")},
                  "Error logging in: NeedToken",
                  2},
        LoginCase{"ApiError",
                  {Json(R"({"error":{"code":"readonly","info":"The wiki is read-only"}})")},
                  "readonly: The wiki is read-only",
                  1},
        LoginCase{"ApiErrorWithoutInfo", {Json(R"({"error":{"code":"badtoken"}})")}, "badtoken: ", 1},
        LoginCase{"ApiErrorOnSecondCall",
                  {NeedToken(), Json(R"({"error":{"code":"ratelimited","info":"Slow down"}})")},
                  "ratelimited: Slow down",
                  2},
        LoginCase{"ErrorWithEmptyCodeIsNoError",
                  {Json(R"({"error":{"code":"","info":"x"},"login":{"result":"Success"}})")},
                  kSignedIn,
                  1},
        LoginCase{"MemberNamesIgnoreCase",
                  {Json(R"({"LOGIN":{"Result":"NeedToken","TOKEN":"t"}})"),
                   Json(R"({"Login":{"RESULT":"Success"}})")},
                  kSignedIn,
                  2},
        LoginCase{"ErrorNamesIgnoreCase", {Json(R"({"Error":{"CODE":"x","Info":"y"}})")}, "x: y", 1},
        LoginCase{"BodyReadWhateverTheStatus",
                  {FakeReply{.body = R"({"login":{"result":"Success"}})", .status = 503}},
                  kSignedIn,
                  1},
        LoginCase{"RepliesWithoutLengthEndingWithTheConnection",
                  {FakeReply{.body = R"({"login":{"result":"NeedToken","token":"t"}})",
                             .framing = Framing::kUntilClose},
                   FakeReply{.body = R"({"login":{"result":"Success"}})", .framing = Framing::kUntilClose}},
                  kSignedIn,
                  2},
        // Which address answered what, then the JSON reader's own message.
        LoginCase{"Html",
                  {FakeReply{.body = kHtml, .status = 503, .content_type = "text/html"}},
                  AllOf(HasSubstr("/w/api.php answered 503 text/html (\"" + kHtml +
                                  "\"), not JSON; "
                                  "Wiki.url must name the wiki's api.php: "),
                        EndsWith(JsonReaderMessage(kHtml))),
                  1},
        LoginCase{
            "EmptyBody",
            {Json("")},
            EndsWith("(\"\"), not JSON; Wiki.url must name the wiki's api.php: " + JsonReaderMessage("")),
            1},
        LoginCase{
            "HtmlOnSecondCall",
            {NeedToken(), FakeReply{.body = kHtml + std::string(100, 'x'), .content_type = "text/html"}},
            HasSubstr(" answered 200 text/html (\"" + kHtml + std::string(80 - kHtml.size(), 'x') +
                      "...\"), not JSON"),
            2}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return info.param.name; });

TEST(WikiClient, SecondCallCarriesTokenAndCookieOfTheFirst) {
  FakeReply first = NeedToken(R"(tok+\\)");  // JSON for the token `tok+\`
  first.header_lines = {"Set-Cookie: wikisession=abc123; path=/; HttpOnly"};
  FakeWiki wiki({first, Success()});
  wiki::Client client = MakeClient(wiki.Url());

  EXPECT_EQ(Outcome(client.Login("\xC3\x85nn", "s3cr&t=+ %")), kSignedIn);

  std::vector<RecordedRequest> requests = wiki.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Form encoding writes a space as "+" and a real plus as "%2B", so the password `s3cr&t=+ %`
  // becomes `s3cr%26t%3D%2B+%25`, and the two UTF-8 bytes of the name's first letter become
  // "%C3%85".
  const std::string form = "action=login&format=json&lgname=%C3%85nn&lgpassword=s3cr%26t%3D%2B+%25";
  EXPECT_EQ(requests[0].body, form);
  EXPECT_EQ(requests[1].body, form + "&lgtoken=tok%2B%5C");
  EXPECT_EQ(requests[0].Header("Cookie"), std::nullopt);
  // Only the cookie's name and value go back to the wiki. The path and HttpOnly attributes are
  // instructions to the client.
  EXPECT_EQ(requests[1].Header("Cookie"), "wikisession=abc123");
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/w/api.php");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.Header("User-Agent"), client.UserAgent());
    EXPECT_EQ(request.Header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(client.UserAgent(),
            std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version +
                " Quillnest/0.1.0 (quillnest.example.org, https://git.example.org/quillnest)");
}

// The wiki's spelling of the account signed in to: "lgusername" of the reply read last,
// or the name as given when the wiki names none.
TEST(WikiClient, LoginGivesTheAccountAsTheWikiSpellsIt) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::string typed, account;
  };
  const Case cases[] = {
      {"named at once", {Json(R"({"login":{"result":"Success","lgusername":"Ann b"}})")}, "ann_b", "Ann b"},
      {"named after the token",
       {NeedToken(), Json(R"({"login":{"result":"Success","lguserid":3,"LgUserName":"Ann"}})")},
       "ann",
       "Ann"},
      {"bot password", {Json(R"({"login":{"result":"Success","lgusername":"Ann"}})")}, "Ann@peerbot", "Ann"},
      {"not named", {NeedToken(), Json(R"({"login":{"result":"Success"}})")}, "ann", "ann"},
      {"named as no text", {Json(R"({"login":{"result":"Success","lgusername":7}})")}, "ann", "ann"},
  };
  // `typed` differs from `account` wherever the wiki names one, so a client that merely echoed its
  // input would fail. An "lgusername" that is a number counts as not named, and the typed name is
  // given back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWiki wiki(c.replies);
    wiki::Client client = MakeClient(wiki.Url());
    auto account = client.Login(c.typed, "secret");
    ASSERT_THAT(account, IsOk());
    EXPECT_EQ(*account, c.account);
  }
}

// One limit for the whole exchange: a wiki that answers the first call slowly and never
// the second fails within the limit, and a call that finds no time left is not sent.
TEST(WikiClient, TheDeadlineBoundsBothCallsTogether) {
  // The token's presence in the body tells the second call from the first. The first answer uses
  // up about 600 ms of the one second allowed, which leaves some 400 ms for a reply that takes
  // 1500.
  FakeWiki wiki([](const RecordedRequest& request) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(request.body.find("lgtoken") == std::string::npos ? 600 : 1500));
    return NeedToken();
  });
  wiki::Client client = MakeClient(wiki.Url());
  const auto started = std::chrono::steady_clock::now();
  client.SetDeadline(started + std::chrono::seconds(1));
  EXPECT_THAT(Outcome(client.Login("Ann", "secret")), HasSubstr("timed out"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound is a little under the full second, to allow for a timer that ends slightly
  // early. The upper bound leaves room for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  FakeWiki unasked({Success()});
  wiki::Client late = MakeClient(unasked.Url());
  // This moment has passed by the time Login looks at the clock, so the client has to give up
  // before it connects.
  late.SetDeadline(std::chrono::steady_clock::now());
  EXPECT_THAT(Outcome(late.Login("Ann", "secret")), HasSubstr("ran out"));
  EXPECT_EQ(unasked.Accepted(), 0);
}

TEST(WikiClient, AddressQueryGoesInTheAddressAndTheBody) {
  FakeWiki wiki({Success()});
  const std::string query = "?format=xml&lgname=Old&tag=b&tag=a&extra=a+b%21&action=query&Zeta=1";
  wiki::Client client = MakeClient(wiki.Url("/w/api.php" + query));

  EXPECT_EQ(Outcome(client.Login("Ann", "secret")), kSignedIn);

  std::vector<RecordedRequest> requests = wiki.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The address keeps its query exactly as configured, even format=xml and action=query, which the
  // body overrides.
  EXPECT_EQ(requests[0].target, "/w/api.php" + query);
  // Keys in byte order ("Z" before "a"); the call's own values and format=json win;
  // repeated query values keep their order.
  EXPECT_EQ(requests[0].body,
            "Zeta=1&action=login&extra=a+b%21&format=json&lgname=Ann&lgpassword=secret"
            "&tag=b&tag=a");
}

TEST(WikiClient, NothingCarriesOverToTheNextClient) {
  FakeReply first = NeedToken();
  first.header_lines = {"Set-Cookie: wikisession=abc123; path=/"};
  // One wiki serves both clients: the first two replies go to `one` and the last two to `two`.
  // Only the very first reply sets a cookie, so a cookie on the third or fourth request could only
  // have come from the other client, which still exists at that point.
  FakeWiki wiki({first, Success(), NeedToken(), Success()});

  wiki::Client one = MakeClient(wiki.Url());
  EXPECT_EQ(Outcome(one.Login("Ann", "secret")), kSignedIn);
  wiki::Client two = MakeClient(wiki.Url());
  EXPECT_EQ(Outcome(two.Login("Ann", "secret")), kSignedIn);

  std::vector<RecordedRequest> requests = wiki.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].Header("Cookie"), "wikisession=abc123");
  EXPECT_EQ(requests[2].Header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[3].Header("Cookie"), std::nullopt);
}

TEST(WikiClient, EmptyNameOrPasswordSendsNothing) {
  struct Case {
    std::string username, password, error;
  };
  FakeWiki wiki({Success()});
  wiki::Client client = MakeClient(wiki.Url());
  // The name is checked before the password, so with both empty the error is about the name.
  for (const Case& c : {Case{"", "secret", "empty username supplied"},
                        Case{"", "", "empty username supplied"},
                        Case{"Ann", "", "empty password supplied"}}) {
    EXPECT_EQ(Outcome(client.Login(c.username, c.password)), c.error);
  }
  EXPECT_EQ(wiki.Accepted(), 0);
  EXPECT_TRUE(wiki.Requests().empty());
}

TEST(WikiClient, UnreachableWikiFailsWithTheTransfersMessage) {
  // The port has no listener, so the connection is refused. The expected text is asked of libcurl,
  // as its wording may differ between versions.
  wiki::Client client =
      MakeClient("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/w/api.php");
  EXPECT_THAT(Outcome(client.Login("Ann", "secret")),
              HasSubstr(curl_easy_strerror(CURLE_COULDNT_CONNECT)));
}

// The body stops in the middle of the JSON, and the error must come from the transfer, not from
// the JSON reader. libcurl may describe it in detail ("bytes remaining") or by its general text
// for a partial file, so either is accepted. The same client then signs in, which shows that a
// failed transfer leaves it usable.
TEST(WikiClient, ReplyCutOffMidBodyFailsAndTheClientRecovers) {
  FakeWiki wiki({FakeReply{.body = R"({"login":{"res)", .framing = Framing::kCutOff},
                 Success()});
  wiki::Client client = MakeClient(wiki.Url());

  std::string outcome = Outcome(client.Login("Ann", "secret"));
  EXPECT_NE(outcome, kSignedIn);
  EXPECT_THAT(outcome, AnyOf(HasSubstr("bytes remaining"),
                             HasSubstr(curl_easy_strerror(CURLE_PARTIAL_FILE))));
  EXPECT_EQ(Outcome(client.Login("Ann", "secret")), kSignedIn);
  EXPECT_EQ(wiki.Requests().size(), 2u);
}

TEST(WikiClient, CreateRejectsAnAddressThatIsNotAUrl) {
  // The bracket that opens the IPv6 host is never closed, so the address can't be parsed.
  const std::string address = "http://[::1/w/api.php";
  util::Result<wiki::Client> created = wiki::Client::Create(address, wiki::ProgramUserAgent());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message,
            boost::urls::parse_uri_reference(address).error().message());
  // Without this check, two empty messages would count as equal above.
  EXPECT_FALSE(created.error().message.empty());
}

TEST(WikiClient, CallReturnsTheReplyAndMovedClientsKeepTheirSession) {
  FakeReply first = Json(R"({"query":{"tokens":{"logintoken":"t"}}})");
  first.header_lines = {"Set-Cookie: wikisession=s1; path=/"};
  FakeWiki wiki({first, Json(R"({"batchcomplete":true})")});
  wiki::Client client = MakeClient(wiki.Url());

  util::Result<nlohmann::json> reply = client.Call({{"action", "query"}, {"meta", "tokens"}});
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ((*reply)["query"]["tokens"]["logintoken"], "t");

  // The cookie received before the move must be sent after it, so the session has to travel with
  // the client. From here on only `moved` is used.
  wiki::Client moved = std::move(client);
  ASSERT_THAT(moved.Call({{"action", "query"}}), IsOk());
  std::vector<RecordedRequest> requests = wiki.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The caller gave no format: the client adds format=json, and the keys go out in sorted order.
  EXPECT_EQ(requests[0].body, "action=query&format=json&meta=tokens");
  EXPECT_EQ(requests[1].Header("Cookie"), "wikisession=s1");
}

// Many sign-ins at once, each with its own client: every one must see only its own
// session cookie and token.
TEST(WikiClient, ConcurrentSignInsKeepTheirOwnSessions) {
  // Gives a field's value as it stands in the body, still encoded, or an empty string if it is
  // absent. For the last field, find gives npos and the count becomes larger than what is left, so
  // substr takes the rest. The names and tokens used here are plain letters and digits, so encoded
  // and decoded forms are the same.
  auto field = [](const std::string& body, const std::string& name) -> std::string {
    size_t start = body.find(name + "=");
    if (start == std::string::npos) return "";
    start += name.size() + 1;
    return body.substr(start, body.find('&', start) - start);
  };
  // The answer depends on the request alone, so it is right however the calls interleave.
  // "user3x1" is given the cookie "session=user3x1" and the token "tuser3x1", and must bring both
  // back. Anything else yields WrongSession, which then appears in that sign-in's outcome.
  FakeWiki wiki([&](const RecordedRequest& request) {
    std::string user = field(request.body, "lgname");
    std::string token = field(request.body, "lgtoken");
    if (token.empty()) {
      FakeReply reply = NeedToken("t" + user);
      reply.header_lines = {"Set-Cookie: session=" + user + "; path=/"};
      return reply;
    }
    bool same_session = request.Header("Cookie") == "session=" + user && token == "t" + user;
    return same_session ? Success() : Json(R"({"login":{"result":"WrongSession"}})");
  });

  constexpr int kThreads = 8;
  constexpr int kSignInsEach = 3;
  // Sized before the threads start and never resized, so each thread can write to its own elements
  // without a lock: thread 2 fills 6, 7 and 8.
  std::vector<std::string> outcomes(kThreads * kSignInsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSignInsEach; ++i) {
        wiki::Client client = MakeClient(wiki.Url());
        std::string user = "user" + std::to_string(t) + "x" + std::to_string(i);
        outcomes[t * kSignInsEach + i] = Outcome(client.Login(user, "secret"));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The outcomes are read only after every thread has been joined.
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, kSignedIn);
  // Two calls for each of the 24 sign-ins make 48 requests.
  EXPECT_EQ(wiki.Requests().size(), static_cast<size_t>(2 * kThreads * kSignInsEach));
}

}  // namespace
