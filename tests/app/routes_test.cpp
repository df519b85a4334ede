/*
 * Starts the program on the sample site and checks how it answers raw HTTP requests. SetUp
 * launches a new process for each test and keeps its port, which Fetch uses for its requests. A
 * table of cases covers status, content type, body and the route that answered; HEAD is checked
 * apart from it, and a second test reads the program's standard error.
 */
#include "app/app_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// The program with the sample templates and UI, its database at an address where
// nothing listens: start-up must complete and requests be served regardless.
class RoutesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    CopySampleSite();
    port_ = StartSampleSite();
    ASSERT_NE(port_, 0);
  }

  testsupport::RawResponse Fetch(const std::string& method, const std::string& target,
                                 const std::string& headers = "") {
    // The reader must be told about HEAD, whose answer may declare a length with no body after it.
    // If no answer comes, the failure is recorded and an empty response returned, so the table
    // goes on to its next case.
    auto response = testsupport::Fetch(
        static_cast<std::uint16_t>(port_),
        testsupport::OneShot(method, target, headers),
        method == "HEAD");
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(testsupport::RawResponse{});
  }

  int port_ = 0;
};

TEST_F(RoutesTest, TheProgramsRoutes) {
  struct Case {
    std::string method, target, headers;
    int status;
    std::string content_type;  // prefix
    std::string body_has;
    // The expected X-Route-Index: "1" for targets under /ui/ in either letter case, "0" for the
    // rest. "/ui" without the slash is among the rest and gets the index page, while "/ui/" is a
    // 404 of the file route.
    std::string route_index;
  };
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "text/html; charset=utf-8", "<title>Index - Test Archive</title>", "0"},
      {"GET", "/about", "", 200, "text/html; charset=utf-8", "Not signed in", "0"},
      {"GET", "/index.html", "", 200, "text/html; charset=utf-8", "Index - Test Archive", "0"},
      {"GET", "/ui", "", 200, "text/html; charset=utf-8", "Index - Test Archive", "0"},
      {"GET", "/?page=2", "", 200, "text/html; charset=utf-8", "Index - Test Archive", "0"},
      {"POST", "/", "", 404, "text/plain; charset=utf-8", "Not Found: /", "0"},
      {"GET", "/", "X-Method: get\r\n", 200, "text/html; charset=utf-8", "Index - Test Archive", "0"},
      {"GET", "/a/b", "", 404, "text/plain; charset=utf-8", "Not Found: /a/b", "0"},
      {"GET", "/about/", "", 404, "text/plain; charset=utf-8", "Not Found: /about/", "0"},
      {"GET", "/ui/app.js", "", 200, "text/javascript", "DOMContentLoaded", "1"},
      {"GET", "/UI/style.css", "", 200, "text/css", "--accent", "1"},
      {"GET", "/ui/logo.svg", "", 200, "image/svg+xml", "<svg", "1"},
      {"GET", "/ui/missing.js", "", 404, "text/plain; charset=utf-8", "Not Found: /ui/missing.js", "1"},
      {"GET", "/ui/../quillnest.json", "", 403, "text/plain; charset=utf-8", "No .. in paths allowed", "1"},
      {"GET", "/ui/", "", 404, "text/plain; charset=utf-8", "Not Found: /ui/", "1"},
      // A session cookie the store does not hold: served as for anyone.
      {"GET", "/", "Cookie: sessid=0123456789abcdef\r\n", 200, "text/html; charset=utf-8", "Not signed in", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    auto r = Fetch(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    // rfind from position 0 can match only at the start, so 0 means that the type begins with the
    // prefix: "text/css" also accepts a charset after it.
    EXPECT_EQ(std::string(r.headers.Get("Content-Type").value_or("")).rfind(c.content_type, 0), 0u)
        << r.headers.Get("Content-Type").value_or("<none>");
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(r.headers.Get("X-Route-Index").value_or("<none>"), c.route_index);
  }
  auto head = Fetch("HEAD", "/ui/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Fetch("HEAD", "/").status, 404) << "the index page answers GET only";
}

TEST_F(RoutesTest, StartUpLineIsTheOnlyLogLineWhenTheDatabaseIsDown) {
  // The request comes first so that serving a page without the database has had its chance to log
  // something.
  Fetch("GET", "/");
  auto lines = testsupport::Lines(app_->Stderr());
  ASSERT_EQ(lines.size(), 1u) << app_->Stderr();
  // ExpectLogLine cuts off the stamp, 10 characters of date, 8 of time and a space after each, 20
  // in all, and compares the rest exactly.
  ExpectLogLine(lines[0], "Running: http://127.0.0.1:" + std::to_string(port_));
}

}  // namespace
}  // namespace apptest
