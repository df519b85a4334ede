/*
 * Feeds hand-made strings and Request objects to the decoding code and compares the results, with
 * no server or connection involved. The checks climb from percent-decoding through query parsing
 * to ParseForm, which merges body and query into the values that FormValue and Form read; cookie
 * lookup works straight from the headers. Broken input shows up as an empty optional or a false
 * return, while the well-formed pairs around it stay readable. The form tests call ParseForm
 * before they read any value.
 */
#include "http/request.hpp"

#include <gtest/gtest.h>

#include "util/form.hpp"

namespace http {
namespace {

// One input with the result expected from each decoder; nullopt means the input is refused as a
// whole. The two differ over the plus sign: "a+b" stays as it is in a path and becomes "a b" in a
// query.
struct UnescapeCase {
  std::string_view input;
  std::optional<std::string> path;   // PathUnescape
  std::optional<std::string> query;  // QueryUnescape
};

TEST(UnescapeTest, DecodesEscapesAndRefusesBrokenOnes) {
  const UnescapeCase cases[] = {
      {"/a%20b", "/a b", "/a b"},
      {"a+b", "a+b", "a b"},
      {"%2Fx%2fy", "/x/y", "/x/y"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      // Raw bytes a browser may send pass unchanged.
      {"caf\xC3\xA9 bar", "caf\xC3\xA9 bar", "caf\xC3\xA9 bar"},
      {"", "", ""},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"a%g1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.input), c.path) << c.input;
    EXPECT_EQ(QueryUnescape(c.input), c.query) << c.input;
  }
}

// The form encoder lives in util; what it writes must read back through this layer.
TEST(QueryEscapeTest, EncodesFormStyleAndRoundTrips) {
  EXPECT_EQ(util::QueryEscape("a b&c=d/\xC3\xA9~"), "a+b%26c%3Dd%2F%C3%A9~");
  // "x y+z%" mixes a space, which is written as a plus, with a literal plus, which must therefore
  // be escaped to survive the way back.
  for (std::string_view s : {"", "plain", "x y+z%", "\x01\xff"}) {
    EXPECT_EQ(QueryUnescape(util::QueryEscape(s)), std::string(s));
  }
}

TEST(ParseQueryTest, KeepsOrderSkipsBrokenPairs) {
  FormValues values;
  // The empty piece between the two ampersands is skipped without counting as an error, and "c"
  // without an equals sign gets an empty value.
  EXPECT_TRUE(ParseQuery("a=1&b=&c&a=2&&d=x+y", values));
  EXPECT_EQ(values["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values["b"], (std::vector<std::string>{""}));
  EXPECT_EQ(values["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(values["d"], (std::vector<std::string>{"x y"}));

  FormValues partial;
  // The bad escape and the piece holding a semicolon are both dropped and make the result false,
  // yet parsing goes on to "also".
  EXPECT_FALSE(ParseQuery("ok=1&bad=%zz&semi=1;x=2&also=ok", partial));
  EXPECT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial["ok"].front(), "1");
  EXPECT_EQ(partial["also"].front(), "ok");
}

Request FormRequest(std::string method, std::string type, std::string body, std::string query) {
  Request r;
  r.method = std::move(method);
  // An empty type leaves the header out altogether, so the missing Content-Type is tested, not an
  // empty one.
  if (!type.empty()) r.header.Set("Content-Type", type);
  r.body = std::move(body);
  r.raw_query = std::move(query);
  return r;
}

// The key "a" is in both body and query. Body values go first, so FormValue returns "body" when
// the body was parsed and "query" when it was ignored.
TEST(ParseFormTest, BodyOnlyForPostPutPatchWithUrlEncodedType) {
  struct Case {
    std::string method, type;
    std::optional<std::string> expected_a;
  };
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", "body"},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=utf-8", "body"},
      {"PATCH", "application/x-www-form-urlencoded", "body"},
      {"GET", "application/x-www-form-urlencoded", "query"},
      {"DELETE", "application/x-www-form-urlencoded", "query"},
      {"POST", "text/plain", "query"},
      {"POST", "", "query"},
  };
  for (const auto& c : cases) {
    Request r = FormRequest(c.method, c.type, "a=body&b=2", "a=query");
    EXPECT_TRUE(r.ParseForm());
    EXPECT_EQ(r.FormValue("a"), c.expected_a) << c.method << " " << c.type;
    EXPECT_EQ(r.Form().at("a").back(), "query");  // the query's values are still there
  }
}

TEST(ParseFormTest, RunsOnceAndReportsBrokenInput) {
  Request r = FormRequest("POST", "application/x-www-form-urlencoded", "x=%zz&y=1", "q=1");
  EXPECT_FALSE(r.ParseForm());
  EXPECT_EQ(r.FormValue("y"), "1");
  EXPECT_EQ(r.FormValue("q"), "1");
  EXPECT_EQ(r.FormValue("x"), std::nullopt);
  // The second call must repeat the first verdict without parsing again, so the changed query has
  // no effect.
  r.raw_query = "late=1";
  EXPECT_FALSE(r.ParseForm());
  EXPECT_EQ(r.FormValue("late"), std::nullopt);
}

TEST(CookieTest, FindsFirstByExactName) {
  Request r;
  r.header.Add("Cookie", "a=1; sessid=abc; b=2");
  // A second header line, with no space after its semicolon, is searched too, but the earlier
  // sessid wins. Quotes around a value are removed.
  r.header.Add("Cookie", "sessid=second;quoted=\"v w\"");
  EXPECT_EQ(r.Cookie("sessid"), "abc");
  EXPECT_EQ(r.Cookie("quoted"), "v w");
  EXPECT_EQ(r.Cookie("b"), "2");
  EXPECT_EQ(r.Cookie("SESSID"), std::nullopt);
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
  EXPECT_EQ(r.Cookie(""), std::nullopt);

  Request none;
  EXPECT_EQ(none.Cookie("sessid"), std::nullopt);
  // A cookie with an empty value is found and differs from a missing one.
  Request empty_value;
  empty_value.header.Set("Cookie", "sessid=");
  EXPECT_EQ(empty_value.Cookie("sessid"), "");
}

TEST(RequestTest, CloseBodyEmptiesIt) {
  Request r;
  r.body = std::string(100000, 'x');
  r.CloseBody();
  EXPECT_TRUE(r.body.empty());
  // Emptying the string is not enough: its storage has to be given back, which a plain clear would
  // usually not do.
  EXPECT_EQ(r.body.capacity() < 100000, true);
}

}  // namespace
}  // namespace http
