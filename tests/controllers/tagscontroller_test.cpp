// The tag API through a loopback server, with a real MariaDB and users of each role.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/tagscontroller.hpp"
#include "db/db.hpp"
#include "router/auth/list.hpp"
#include "router/auth/session.hpp"
#include "server/server.hpp"
#include "support/auth_guards.hpp"
#include "support/fake_authenticator.hpp"
#include "support/main_guard.hpp"
#include "support/mariadb_server.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/status_matchers.hpp"
#include "support/test_server.hpp"
#include "util/log.hpp"

namespace {

using testsupport::IsOk;

// Send() puts this value in the cookie, and in the X-CSRF-Token header when a call asks for the
// good token. The server accepts a change when the two agree.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";

enum class Who { kNobody, kMember, kAdmin };
// Says what the X-CSRF-Token header holds; the cookie carries kToken in all three cases. kNone
// leaves the header out, and kWrong sends a value of the right length that does not match.
enum class Token { kGood, kNone, kWrong };

// Describes one request for Send(). The cases fill it by position, as in {"GET", "/api/tags",
// Who::kMember}, so the order of the fields must not change. The defaults make such a short form
// an anonymous read without a body.
struct Call {
  std::string method, target;
  Who who = Who::kNobody;
  std::string body = {};                          // sent with a Content-Length when not empty
  std::string content_type = "application/json";  // none when empty
  Token token = Token::kGood;
  std::string headers = {};  // further header lines
};

// What the rows of the table were before a case, as "id|type|name|disabled".
const std::vector<std::string> kSeeded = {"t-harbour|Location|Harbour|0", "t-hidden|Event|Storm|1"};

class TagsControllerTest : public ::testing::Test {
 protected:
  testsupport::MainGuard main_;
  testsupport::AuthRegistryGuard registry_;
  testsupport::SessionStoreGuard sessions_;

  // The controller's router is global, so its routes are registered once for the suite into an
  // empty router.
  static void SetUpTestSuite() {
    controllers::TagsController = router::Router();
    controllers::InitTagsController();
  }

  // The order counts: Seed() works through server::Main.DB, so the handle has to be in place
  // first. A failed ASSERT here leaves SetUp(), and GoogleTest then does not run the test's body.
  void SetUp() override {
    // The limit on repeated log lines lives longer than a test. Without this,
    // DatabaseFailureIs500AndOneLogLine might find its line already used up.
    util::log::ResetLimitsForTest();
    auto handle = db::Open(testsupport::MariaDBServer::Shared().ClientOptions());
    ASSERT_THAT(handle, IsOk());
    server::Main.DB = handle.value();
    Seed();
    router::auth::Register(std::make_shared<testsupport::FakeAuthenticator>(
        "wiki", std::map<std::string, router::auth::UserData>{{"ada", {{"role", "member"}}},
                                                              {"root", {{"role", "admin"}}}}));
    // These are bare session IDs; Send() adds the cookie's name.
    member_session_ = router::auth::OpenSession("wiki:ada")->ID;
    admin_session_ = router::auth::OpenSession("wiki:root")->ID;
    top_.Mount("/", controllers::TagsController);
  }

  // Brings the table back to the two rows that kSeeded describes, where false reads as 0 and true
  // as 1. Both must be changed together. A failing ASSERT in here leaves only this function, so
  // the calling test goes on and fails at its comparison of the rows.
  void Seed() {
    ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate({"tag"}), IsOk());
    ASSERT_THAT(
        server::Main.DB->Exec("INSERT INTO `tag` (id,type,name,disabled) VALUES "
                              "('t-harbour','Location','Harbour',false),('t-hidden','Event','Storm',true)"),
        IsOk());
  }

  // Reads the table directly, past the API, so that a wrong answer and a wrong write can be told
  // apart. Sorting by ID gives a fixed order. A query that fails marks the test as failed and
  // returns no rows.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    auto result = server::Main.DB->Query("SELECT id,type,name,disabled FROM `tag` ORDER BY id");
    EXPECT_THAT(result, IsOk());
    if (!result.ok()) return rows;
    while (result->Next()) {
      // The flag is scanned as text too, which gives 0 or 1 in the last part of the row.
      std::string id, type, name, disabled;
      EXPECT_THAT(result->Scan(id, type, name, disabled), IsOk());
      rows.push_back(id + "|" + type + "|" + name + "|" + disabled);
    }
    return rows;
  }

  // Turns a Call into one request on a server and a connection of its own, so cases share nothing
  // but the table, the sessions and the global state. Returns an empty response, with the test
  // marked as failed, when no answer comes.
  testsupport::RawResponse Send(const Call& call) {
    std::string headers = call.headers;
    // The csrf cookie goes with every call, including anonymous ones. A refusal over the token
    // therefore comes from the header, not from a missing cookie.
    std::string cookie = "Cookie: csrf=" + std::string(kToken);
    if (call.who == Who::kMember) cookie += "; sessid=" + member_session_;
    if (call.who == Who::kAdmin) cookie += "; sessid=" + admin_session_;
    headers += cookie + "\r\n";
    if (call.token == Token::kGood) headers += "X-CSRF-Token: " + std::string(kToken) + "\r\n";
    if (call.token == Token::kWrong) headers += "X-CSRF-Token: ffffffffffffffffffffffffffffffff\r\n";
    // A body brings its type and length along; without one neither header is sent. A case that
    // needs an explicitly empty body has to write both into call.headers.
    if (!call.content_type.empty() && !call.body.empty())
      headers += "Content-Type: " + call.content_type + "\r\n";
    if (!call.body.empty()) headers += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    testsupport::TestServer server(top_.Handler());
    testsupport::RawClient client(server.port());
    // Asks the server to close after the answer. The second argument matters for HEAD: its
    // response may name a length although no body follows, and the client would wait for those
    // bytes.
    auto r = client.RoundTrip(testsupport::Request(call.method, call.target,
                                                   {.headers = headers, .body = call.body, .close = true}),
                              call.method == "HEAD");
    EXPECT_TRUE(r.has_value()) << call.method << " " << call.target;
    return r.value_or(testsupport::RawResponse{});
  }

  router::Router top_;
  std::string member_session_, admin_session_;
};

// Puts the message into the JSON as it stands. A message with quotes has to be passed with its
// backslashes, as in \"Name\" is missing.
std::string Error(std::string_view message) { return R"({"error":")" + std::string(message) + R"("})"; }

TEST_F(TagsControllerTest, MethodsUsersAndErrors) {
  // The form that anonymous visitors and members get: it has no Disabled member. The two below are
  // the admin's.
  const std::string harbour = R"({"ID":"t-harbour","Type":"Location","Name":"Harbour"})";
  const std::string harbour_admin =
      R"({"ID":"t-harbour","Type":"Location","Name":"Harbour","Disabled":false})";
  const std::string hidden_admin = R"({"ID":"t-hidden","Type":"Event","Name":"Storm","Disabled":true})";
  const std::string only_admins = Error("only admins may change tags");
  const std::string valid = R"({"Type":"Event","Name":"Flood"})";
  // One request and what it must bring about, both in the answer and in the table.
  struct Case {
    Call call;
    int status;
    std::string body;  // the whole answer; for a 201 the part before the new ID
    // The default is the untouched table. A case that expects a refusal names no rows and so also
    // checks that nothing was written.
    std::vector<std::string> rows_after = kSeeded;
  };
  // Several cases fix the order of the checks. POST to /api/tags/abc is 401 without a session but
  // 400 for an admin, so signing in is judged before the ID. The type is judged before the name: "
  // Location" with an empty name reports the type. A hidden tag is 404 for members, just like one
  // that does not exist, so the answer does not reveal it. PUT without a Disabled member leaves
  // the flag as it was, and PATCH with an empty object changes nothing.
  const std::vector<Case> cases = {
      // Reading: disabled tags only for admins, and then with their flag.
      {{"GET", "/api/tags"}, 200, "[" + harbour + "]"},
      {{"GET", "/api/tags/", Who::kMember}, 200, "[" + harbour + "]"},
      {{"GET", "/api/tags", Who::kAdmin}, 200, "[" + harbour_admin + "," + hidden_admin + "]"},
      {{"GET", "/api/tags/t-harbour"}, 200, harbour},
      {{"GET", "/api/tags/t-hidden"}, 404, Error("tag not found")},
      {{"GET", "/api/tags/t-hidden", Who::kMember}, 404, Error("tag not found")},
      {{"GET", "/api/tags/t-hidden", Who::kAdmin}, 200, hidden_admin},
      {{"GET", "/api/tags/nothing-here", Who::kAdmin}, 404, Error("tag not found")},
      // The route's own answers, in plain text.
      {{"GET", "/api/tags/a/b"}, 400, "Invalid ID: a/b"},
      {{"DELETE", "/api/tags/a%2Fb", Who::kAdmin}, 400, "Invalid ID: a/b"},
      {{"POST", "/api/tags/abc", Who::kAdmin, valid}, 400, "ID not allowed in POST"},
      {{"POST", "/api/tags/abc", Who::kNobody, valid}, 401, "Not logged in"},
      {{"POST", "/api/tags", Who::kNobody, valid}, 401, "Not logged in"},
      {{"PUT", "/api/tags/t-harbour", Who::kNobody, valid}, 401, "Not logged in"},
      {{"PATCH", "/api/tags/t-harbour", Who::kNobody, valid}, 401, "Not logged in"},
      {{"DELETE", "/api/tags/t-harbour"}, 401, "Not logged in"},
      {{"HEAD", "/api/tags"}, 200, ""},
      // Members may read only.
      {{"POST", "/api/tags", Who::kMember, valid}, 403, only_admins},
      {{"PUT", "/api/tags/t-harbour", Who::kMember, valid}, 403, only_admins},
      {{"PATCH", "/api/tags/t-harbour", Who::kMember, valid}, 403, only_admins},
      {{"DELETE", "/api/tags/t-harbour", Who::kMember}, 403, only_admins},
      // Admins write.
      {{"POST", "/api/tags", Who::kAdmin, valid},
       201,
       R"({"ID":")",
       {"?|Event|Flood|0", "t-harbour|Location|Harbour|0", "t-hidden|Event|Storm|1"}},
      {{"PUT", "/api/tags/t-harbour", Who::kAdmin, R"({"Type":"Source","Name":"Harbour log"})"},
       200,
       R"({"ID":"t-harbour","Type":"Source","Name":"Harbour log","Disabled":false})",
       {"t-harbour|Source|Harbour log|0", kSeeded[1]}},
      {{"PUT", "/api/tags/t-hidden", Who::kAdmin,
        R"({"ID":"t-hidden","Type":"Event","Name":"Gale","Disabled":false})"},
       200,
       R"({"ID":"t-hidden","Type":"Event","Name":"Gale","Disabled":false})",
       {kSeeded[0], "t-hidden|Event|Gale|0"}},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, R"({"Name":"Port"})"},
       200,
       R"({"ID":"t-harbour","Type":"Location","Name":"Port","Disabled":false})",
       {"t-harbour|Location|Port|0", kSeeded[1]}},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, R"({"Disabled":true})"},
       200,
       R"({"ID":"t-harbour","Type":"Location","Name":"Harbour","Disabled":true})",
       {"t-harbour|Location|Harbour|1", kSeeded[1]}},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, "{}"}, 200, harbour_admin},
      {{"POST", "/api/tags/t-harbour", Who::kAdmin, R"({"Type":"Character"})", "application/json",
        Token::kGood, "X-Method: PATCH\r\n"},
       200,
       R"({"ID":"t-harbour","Type":"Character","Name":"Harbour","Disabled":false})",
       {"t-harbour|Character|Harbour|0", kSeeded[1]}},
      {{"DELETE", "/api/tags/t-harbour", Who::kAdmin}, 204, "", {kSeeded[1]}},
      {{"DELETE", "/api/tags/t-hidden", Who::kAdmin}, 204, "", {kSeeded[0]}},
      // Errors of the tag operations, and of the address.
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"location","Name":"Quay"})"},
       400,
       Error("invalid tag type")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":" Location","Name":""})"},
       400,
       Error("invalid tag type")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"Location","Name":""})"}, 400, Error("invalid length")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"Location","Name":")" + std::string(65, 'n') + "\"}"},
       400,
       Error("invalid length")},
      {{"PUT", "/api/tags/t-harbour", Who::kAdmin,
        R"({"Type":"Event","Name":")" + std::string(65, 'n') + "\"}"},
       400,
       Error("invalid length")},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, R"({"Type":"Place"})"}, 400, Error("invalid tag type")},
      {{"PUT", "/api/tags/nothing-here", Who::kAdmin, valid}, 404, Error("tag not found")},
      {{"PATCH", "/api/tags/nothing-here", Who::kAdmin, valid}, 404, Error("tag not found")},
      {{"DELETE", "/api/tags/nothing-here", Who::kAdmin}, 404, Error("tag not found")},
      {{"PUT", "/api/tags", Who::kAdmin, valid}, 405, Error("name the tag: /api/tags/<id>")},
      {{"DELETE", "/api/tags", Who::kAdmin}, 405, Error("name the tag: /api/tags/<id>")},
      // Members that the body may not hold, or must.
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"Event"})"}, 400, Error(R"(\"Name\" is missing)")},
      {{"PUT", "/api/tags/t-harbour", Who::kAdmin, R"({"Name":"Quay"})"},
       400,
       Error(R"(\"Type\" is missing)")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"ID":"mine","Type":"Event","Name":"Flood"})"},
       400,
       Error(R"(the server chooses a new tag's ID; leave \"ID\" out)")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"Event","Name":"Flood","Disabled":true})"},
       400,
       Error(R"(a new tag starts enabled; leave \"Disabled\" out)")},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, R"({"ID":"t-hidden","Name":"Quay"})"},
       400,
       Error("the body's ID is not the ID in the address")},
      {{"POST", "/api/tags", Who::kAdmin, R"({"Type":"Event","name":"Flood"})"},
       400,
       Error(R"(unknown member \"name\")")},
      // The table holds every character, those beyond U+FFFF too.
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, "{\"Name\":\"Harbour \xF0\x9F\x8C\x8A\"}"},
       200,
       "{\"ID\":\"t-harbour\",\"Type\":\"Location\",\"Name\":\"Harbour "
       "\xF0\x9F\x8C\x8A\",\"Disabled\":false}",
       {"t-harbour|Location|Harbour \xF0\x9F\x8C\x8A|0", kSeeded[1]}},
      // Anti-forgery.
      {{"POST", "/api/tags", Who::kAdmin, valid, "application/json", Token::kNone},
       403,
       Error("the request's security token is missing or does not match; reload the page and try again")},
      {{"DELETE", "/api/tags/t-harbour", Who::kAdmin, "", "", Token::kWrong},
       403,
       Error("the request's security token is missing or does not match; reload the page and try again")},
      {{"POST", "/api/tags", Who::kAdmin, valid, "application/json", Token::kGood,
        "Origin: http://evil.example\r\n"},
       403,
       Error("the request came from another site")},
      {{"PATCH", "/api/tags/t-harbour", Who::kAdmin, valid, "application/json", Token::kGood,
        "Referer: http://evil.example/page\r\n"},
       403,
       Error("the request came from another site")},
      {{"POST", "/api/tags", Who::kAdmin, valid, "application/json", Token::kGood,
        "Sec-Fetch-Site: cross-site\r\n"},
       403,
       Error("the browser says the request came from another site")},
      {{"POST", "/api/tags", Who::kAdmin, valid, "application/json", Token::kGood,
        "Origin: http://t\r\nSec-Fetch-Site: same-origin\r\n"},
       201,
       R"({"ID":")",
       {"?|Event|Flood|0", kSeeded[0], kSeeded[1]}},
      // A form field does not stand for the header.
      {{"POST", "/api/tags?csrf=" + std::string(kToken), Who::kAdmin, valid, "application/json",
        Token::kNone},
       403,
       Error("the request's security token is missing or does not match; reload the page and try again")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target + " " + c.call.body.substr(0, 80) + " " +
                 c.call.headers);
    // Starts each case from the same two rows, so that the cases may change the table and still
    // stand in any order.
    Seed();
    auto r = Send(c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The route's own refusals are plain text, while the API answers in JSON. Which one to expect
    // follows from the expected body, so a new plain answer must be added here or its Content-Type
    // check fails.
    const bool plain =
        c.body == "Not logged in" || c.body.starts_with("Invalid ID") || c.body.starts_with("ID not");
    // The new ID is not known beforehand, so the body is checked around it: first the opening
    // {"ID":" and then the fixed end. That end names the Flood tag, so a case that expects 201 has
    // to send the body held in valid.
    if (c.status == 201) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
      EXPECT_THAT(r.body, ::testing::EndsWith(R"(","Type":"Event","Name":"Flood","Disabled":false})"));
      // MatchesRegex compares the whole value: 24 lower-case hex digits and nothing after them.
      EXPECT_THAT(std::string(r.headers.Get("Location").value_or("")),
                  ::testing::MatchesRegex("/api/tags/[0-9a-f]{24}"));
    } else {
      EXPECT_EQ(r.body, c.body);
    }
    // Answers without a body, such as a 204 or the one to HEAD, are not asked for a Content-Type.
    if (!r.body.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), plain ? kText : kJSON);
    }
    auto rows = Rows();
    // A new tag's ID is the server's: compare the rest of its row.
    for (auto& row : rows) {
      // The seeded IDs start with t-, which a generated hex ID cannot do. A row such as
      // 5f0c...|Event|Flood|0 becomes ?|Event|Flood|0.
      if (!row.starts_with("t-")) row = "?" + row.substr(row.find('|'));
    }
    // Sorted again because the replaced ID may have changed the row's place: a question mark comes
    // before the letter t. The expected rows are sorted the same way, so a case may list them in
    // any order.
    std::sort(rows.begin(), rows.end());
    auto expected = c.rows_after;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << "the table after the request";
  }
}

TEST_F(TagsControllerTest, ANewTagIsFoundAtItsLocation) {
  auto created =
      Send({"POST", "/api/tags", Who::kAdmin, R"({"Type":"Organization","Name":"Ферма 港 \ud83c\udf0a"})"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string location(created.headers.Get("Location").value_or(""));
  // Reads without a session, so the address from the header must work for everyone, and the answer
  // has no Disabled member.
  auto read = Send({"GET", location});
  EXPECT_EQ(read.status, 200);
  // The ID is what follows the last slash of the address.
  EXPECT_EQ(read.body, R"({"ID":")" + location.substr(location.rfind('/') + 1) +
                           "\",\"Type\":\"Organization\",\"Name\":\"Ферма 港 \xF0\x9F\x8C\x8A\"}");
}

// Bodies that the JSON reader must refuse before anything is stored.
TEST_F(TagsControllerTest, HostileBodiesAreRefusedAndNothingIsWritten) {
  const std::string malformed = Error("malformed JSON");
  const std::string too_deep = Error("JSON nested too deeply");
  const std::string nul = Error("strings must not hold NUL characters");
  const std::string wrong_type = Error(R"(the body must be a JSON object)");
  const std::string no_json = Error("the body must be application/json");
  // A valid body padded with blanks to `size` bytes.
  auto padded = [](std::size_t size) {
    // The body has 31 characters, so padded(65537) adds 65506 blanks, which JSON allows after a
    // value. The size must not be below 31, or the subtraction wraps around and the string cannot
    // be built.
    std::string body = R"({"Type":"Event","Name":"Flood"})";
    return body + std::string(size - body.size(), ' ');
  };
  // One refused body. The text in what names the case in a failure message, because many bodies
  // are too long or unreadable to print.
  struct Case {
    std::string what, method, body, content_type;
    int status;
    std::string answer;
  };
  // The deep bodies stay within 65536 bytes, so that the nesting and not the length is refused;
  // the unclosed arrays use that size exactly. The raw NUL is added to a std::string, since a
  // plain literal would end there. The byte E9 starts a sequence that does not continue, C0 AF is
  // a slash in too many bytes, and ED A0 80 encodes the surrogate U+D800. The form body is not
  // JSON either but gets 415, so the content type is judged before the text.
  const std::vector<Case> cases = {
      {"deep arrays", "POST", std::string(30000, '[') + std::string(30000, ']'), "application/json", 400,
       too_deep},
      {"deep objects in a member", "POST",
       R"({"Type":"Event","Name":"x","More":)" +
           [] {
             // Wraps a 1 in 5000 objects. Each opening takes 5 characters and each closing 1,
             // which makes 30001 characters together.
             std::string s;
             for (int i = 0; i < 5000; ++i) s += R"({"a":)";
             return s + "1" + std::string(5000, '}');
           }() +
           "}",
       "application/json", 400, too_deep},
      {"unclosed deep arrays", "POST", std::string(65536, '['), "application/json", 400, too_deep},
      {"64 KiB + 1", "POST", padded(65537), "application/json", 413,
       Error("the body is longer than 65536 bytes")},
      {"NUL escaped in a string", "POST", R"({"Type":"Event","Name":"a\u0000b"})", "application/json", 400,
       nul},
      {"NUL escaped in a member name", "PATCH", R"({"Na\u0000me":"a"})", "application/json", 400,
       Error("member names must not hold NUL characters")},
      {"a raw NUL byte in a string", "POST", std::string(R"({"Type":"Event","Name":"a)") + '\0' + "b\"}",
       "application/json", 400, malformed},
      {"invalid UTF-8", "POST", "{\"Type\":\"Event\",\"Name\":\"caf\xE9\"}", "application/json", 400,
       malformed},
      {"an overlong encoding", "POST", "{\"Type\":\"Event\",\"Name\":\"\xC0\xAF\"}", "application/json", 400,
       malformed},
      {"a lone surrogate", "POST", R"({"Type":"Event","Name":"\ud800"})", "application/json", 400, malformed},
      {"UTF-8 of a surrogate", "POST", "{\"Type\":\"Event\",\"Name\":\"\xED\xA0\x80\"}", "application/json",
       400, malformed},
      {"a number for a name", "POST", R"({"Type":"Event","Name":5})", "application/json", 400,
       Error(R"(\"Name\" must be a string)")},
      {"null for a type", "PUT", R"({"Type":null,"Name":"x"})", "application/json", 400,
       Error(R"(\"Type\" must be a string)")},
      {"a list for a name", "PATCH", R"({"Name":["x"]})", "application/json", 400,
       Error(R"(\"Name\" must be a string)")},
      {"a string for the flag", "PATCH", R"({"Disabled":"true"})", "application/json", 400,
       Error(R"(\"Disabled\" must be true or false)")},
      {"a number too large", "PATCH", R"({"Disabled":1e400})", "application/json", 400, malformed},
      {"a member twice", "POST", R"({"Type":"Event","Name":"a","Name":"b"})", "application/json", 400,
       Error("an object names a member twice")},
      {"a member twice, once escaped", "PATCH", R"({"Name":"a","N\u0061me":"b"})", "application/json", 400,
       Error("an object names a member twice")},
      {"an array", "POST", "[]", "application/json", 400, wrong_type},
      {"a string", "PATCH", R"("x")", "application/json", 400, wrong_type},
      {"cut off", "POST", R"({"Type":"Event",)", "application/json", 400, malformed},
      {"text after the value", "POST", R"({"Type":"Event","Name":"x"} {})", "application/json", 400,
       malformed},
      {"a comment", "POST", R"({"Type":"Event",/*x*/"Name":"x"})", "application/json", 400, malformed},
      {"no body", "POST", "", "application/json", 400, malformed},
      {"no content type", "POST", R"({"Type":"Event","Name":"x"})", "", 415, no_json},
      {"plain text", "POST", R"({"Type":"Event","Name":"x"})", "text/plain", 415, no_json},
      {"a form", "PUT", "Type=Event&Name=x", "application/x-www-form-urlencoded", 415, no_json},
      {"another charset", "PATCH", R"({"Name":"x"})", "application/json; charset=iso-8859-1", 415, no_json},
      {"a look-alike type", "POST", R"({"Type":"Event","Name":"x"})", "application/jsonx", 415, no_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seed();
    // POST goes to the collection; PUT and PATCH need a tag that exists, so that the body is the
    // only thing left to refuse. The caller is an admin with a good token for the same reason.
    Call call{c.method, c.method == "POST" ? "/api/tags" : "/api/tags/t-harbour", Who::kAdmin, c.body,
              c.content_type};
    // An empty body goes out with its length, so that the server reads it as empty.
    if (c.body.empty()) call.headers = "Content-Length: 0\r\nContent-Type: application/json\r\n";
    auto r = Send(call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), kJSON);
    // Needs no sorting: Rows() orders by ID, and t-harbour comes before t-hidden as in kSeeded.
    EXPECT_EQ(Rows(), kSeeded);
  }

  // At the limits: 64 KiB exactly, 32 levels, the content type's letter case and charset.
  struct Accepted {
    std::string body, content_type;
  };
  std::string nested = "1";
  // Puts 31 arrays around the 1; the object that holds them in the request is one level more.
  for (int i = 0; i < 31; ++i) nested = "[" + nested + "]";
  // The first body is one byte shorter than the one refused above, which pins the limit from both
  // sides. The second writes the type in mixed case with a quoted charset; the charset iso-8859-1
  // was refused.
  const std::vector<Accepted> accepted = {
      {padded(65536), "application/json"},
      {R"({"Type":"Event","Name":"Flood"})", "Application/JSON; Charset=\"UTF-8\""},
  };
  for (const auto& a : accepted) {
    Seed();
    auto r = Send({"POST", "/api/tags", Who::kAdmin, a.body, a.content_type});
    EXPECT_EQ(r.status, 201) << a.content_type << " " << a.body.size() << ": " << r.body;
  }
  // 32 levels (the object and 31 arrays) pass the reader; the member is then unknown.
  auto deep = Send({"POST", "/api/tags", Who::kAdmin, R"({"Deep":)" + nested + "}"});
  EXPECT_EQ(deep.body, Error(R"(unknown member \"Deep\")"));
}

// A database that cannot be reached: the API answers 500 with a message of its own and
// logs the database's.
TEST_F(TagsControllerTest, DatabaseFailureIs500AndOneLogLine) {
  auto options = testsupport::MariaDBServer::Shared().ClientOptions();
  // Nothing listens on this port, so connecting fails at once instead of running into a time-out.
  options.port = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  auto handle = db::Open(options);
  // Open() is expected to succeed even though the server cannot be reached. The failure then
  // appears when a request uses the handle, which is the path under test.
  ASSERT_THAT(handle, IsOk());
  // Done after SetUp() has seeded the table and opened the sessions. From here on Seed() and
  // Rows() would fail, so this test does not look at the table.
  server::Main.DB = handle.value();
  ::testing::internal::CaptureStderr();
  auto list = Send({"GET", "/api/tags"});
  // Sent by an admin with a good token and a valid body, so that it gets past the earlier checks
  // and reaches the database.
  auto write = Send({"PATCH", "/api/tags/t-harbour", Who::kAdmin, R"({"Name":"x"})"});
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& r : {list, write}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, Error("the tags cannot be read or stored now; try again later"));
  }
  auto lines = testsupport::Lines(log);
  // Two requests failed, but one line is expected: the second failure comes too soon after the
  // first to be logged again.
  ASSERT_EQ(lines.size(), 1u) << log;
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" Tag API: "));
}

}  // namespace
