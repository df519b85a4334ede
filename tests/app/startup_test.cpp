/*
 * Starts the program through AppFixture with different site files and options, and checks how the
 * run ends: the exit status, the text on standard output and the lines on standard error. A test
 * writes the files that start-up reads, calls Start(), waits for the exit and then looks at the
 * output, which is complete by that time. In these tests the program is expected to end by itself,
 * because an option asks for it or because the configuration, the templates or the port make the
 * start fail.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "app/app_fixture.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// Joins the JSON text by hand without escaping, so db_address must not hold quotes or backslashes.
// The last character is the brace that closes the outer object; UnknownSessionStoreIsFatal relies
// on that to add a section.
std::string Config(int port, const std::string& db_address) {
  return R"({"view":{"title":"Test Archive"},)"
         R"("db":{"username":"nobody","password":"p@ss:w/rd","database":"quillnest","address":")" +
         db_address + R"("},"server":{"host":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"ui":"ui"}})";
}

TEST_F(AppFixture, NoConfigurationEndsStartUpWithTheFourPlaces) {
  // The path under /etc lies outside the folders the test controls. A file there would be found,
  // and the failure expected below would not come, so the test is skipped.
  if (fs::exists("/etc/orvane/quillnest.json")) GTEST_SKIP() << "a system-wide configuration exists";
  // No template folder either: it must never be looked at.
  auto& app = Start();
  // WaitForExit gives no value when the time runs out, which is not equal to 1 either, so a
  // program that keeps running fails here as well.
  ASSERT_EQ(app.WaitForExit(10s), 1);
  auto lines = testsupport::Lines(app.Stderr());
  // This has to be an ASSERT: it leaves the test before lines[0] is read from an empty list.
  ASSERT_EQ(lines.size(), 1u) << app.Stderr();
  ExpectLogLine(lines[0], "server.init: No configuration files found in either: "
                          "/etc/orvane/quillnest.json," +
                              (home() / ".config/orvane/quillnest.json").string() + "," +
                              (site() / "quillnest.json").string() + "," +
                              (root_ / "quillnest.json").string());
}

// --check reads what start-up reads, says what it found or what is wrong (naming the
// file), and exits without listening: 0 when the program would start, 1 when not.
TEST_F(AppFixture, CheckSaysWhatItFoundOrWhatIsWrong) {
  if (fs::exists("/etc/orvane/quillnest.json")) GTEST_SKIP() << "a system-wide configuration exists";
  CopySampleSite();
  const int port = testsupport::FreeLoopbackPort();
  // One run of the check. The texts in stdout_has and stderr_has are fragments that must all
  // occur. An empty stderr_has asks for more, namely that standard error stays empty, while an
  // empty stdout_has checks nothing.
  struct Case {
    std::string name, config;
    std::function<void()> change;  // to the site before the run
    int status;
    std::vector<std::string> stdout_has, stderr_has;
  };
  const std::string config = site() / "quillnest.json";
  const std::string good =
      R"({"view":{"title":"T"},"db":{"username":"u","database":"d"},"server":{"host":"127.0.0.1","port":)" +
      std::to_string(port) + R"(,"ui":"ui"},"Wiki":{"url":"http://127.0.0.1:1/w/api.php"}})";
  // The cases share one site folder and a change is not undone. The case that breaks index.tmpl
  // has to stay last, or the ones after it would fail on that template.
  const std::vector<Case> cases = {
      {"a sound site",
       good,
       [] {},
       0,
       {"quillnest: configuration " + config + "\n",
        "quillnest: database d as u at 127.0.0.1:3306 (not contacted)\n",
        "quillnest: templates in " + (site() / "view/templates").string(), ": index, signin\n",
        "quillnest: the configuration and the templates are fine\n"},
       {}},
      {"no wiki, a wiki page's address, a long wiki limit",
       R"({"server":{"port":1,"ui":"ui"},"Wiki":{"url":"https://wiki.example.org/wiki/Main_Page?x=api.php","timeoutSeconds":10}})",
       [] {},
       0,
       {"(2 warnings)\n"},
       {"quillnest: warning: Wiki.url \"https://wiki.example.org/wiki/Main_Page?x=api.php\" does not end in "
        "api.php",
        "quillnest: warning: Wiki.timeoutSeconds 10 is not below the server's write time-out of 10 s"}},
      {"no wiki",
       R"({"server":{"port":1,"ui":"ui"}})",
       [] {},
       0,
       {"(1 warning)\n"},
       {"quillnest: warning: Wiki.url is not set: nobody can sign in\n"}},
      {"malformed",
       R"({"server":{"port":"8080"}})",
       [] {},
       1,
       {},
       {"quillnest: " + config + ": server.port: "}},
      {"unknown session store",
       R"({"server":{"port":1},"sessions":{"store":"disk"}})",
       [] {},
       1,
       {},
       {"quillnest: sessions.store must be \"memory\" or \"db\", not \"disk\"\n"}},
      {"a broken index template",
       good,
       [&] { WriteFile(site() / "view/templates/index.tmpl", "{{define \"content\"}}{{.X"); },
       1,
       {},
       {"quillnest: the index page's templates: " + (site() / "view/templates/index.tmpl").string() +
        ":1: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(config, c.config);
    c.change();
    auto& app = Start({"--check"});
    ASSERT_EQ(app.WaitForExit(10s), c.status) << app.Stdout() << app.Stderr();
    for (const auto& part : c.stdout_has)
      EXPECT_NE(app.Stdout().find(part), std::string::npos) << part << "\n" << app.Stdout();
    for (const auto& part : c.stderr_has)
      EXPECT_NE(app.Stderr().find(part), std::string::npos) << part << "\n" << app.Stderr();
    if (c.stderr_has.empty()) {
      EXPECT_EQ(app.Stderr(), "");
    }
    // A real start logs this line even when listening then fails, as the port-in-use test shows.
    // Its absence means that the check ended before that step.
    EXPECT_EQ(app.Stderr().find("Running:"), std::string::npos);
  }
  // It never listened.
  EXPECT_FALSE(testsupport::RawClient(static_cast<std::uint16_t>(port)).connected());
}

// The two options print and exit before anything is read: here there is no
// configuration, which would end a start with status 1.
TEST_F(AppFixture, OptionsPrintAndExit) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_has, stderr_has;
  };
  // QUILLNEST_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time. The last case shows that one unknown argument refuses the whole command line: standard
  // output stays empty although --help comes first.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: quillnest [--check | --help | --version]", ""},
      {{"--version"}, 0, "quillnest " QUILLNEST_VERSION "\n", ""},
      {{"--port=80"}, 2, "", "quillnest: unknown argument \"--port=80\""},
      {{"--help", "extra"}, 2, "", "unknown argument \"extra\""},
  };
  for (const auto& c : cases) {
    auto& app = Start(c.args);
    ASSERT_EQ(app.WaitForExit(10s), c.status) << c.args[0];
    // Empty text needs its own branch. Searching for an empty string succeeds at position 0 in
    // whatever was printed, so it would prove nothing.
    if (c.stdout_has.empty()) {
      EXPECT_EQ(app.Stdout(), "") << c.args[0];
    } else {
      EXPECT_NE(app.Stdout().find(c.stdout_has), std::string::npos) << app.Stdout();
    }
    if (c.stderr_has.empty()) {
      EXPECT_EQ(app.Stderr(), "") << c.args[0];
    } else {
      EXPECT_NE(app.Stderr().find(c.stderr_has), std::string::npos) << app.Stderr();
    }
  }
}

TEST_F(AppFixture, MalformedConfigurationIsFatal) {
  // The text stops before its two closing braces.
  WriteFile(site() / "quillnest.json", R"({"server": {"port": 80)");
  auto& app = Start();
  ASSERT_EQ(app.WaitForExit(10s), 1);
  auto lines = testsupport::Lines(app.Stderr());
  ASSERT_EQ(lines.size(), 1u) << app.Stderr();
  EXPECT_NE(lines[0].find(" server.init: "), std::string::npos) << lines[0];
}

TEST_F(AppFixture, MissingBaseTemplateIsFatal) {
  WriteFile(site() / "quillnest.json", Config(testsupport::FreeLoopbackPort(), "127.0.0.1:1"));
  // CopySampleSite() is not called, so this is the one template the test supplies. It defines base
  // itself, and registering the index page is still expected to fail.
  WriteFile(site() / "view/templates/index.tmpl", "{{define \"base\"}}x{{end}}");
  auto& app = Start();
  ASSERT_EQ(app.WaitForExit(10s), 1);
  auto lines = testsupport::Lines(app.Stderr());
  ASSERT_EQ(lines.size(), 1u) << app.Stderr();
  EXPECT_NE(lines[0].find(" Failed to register index: "), std::string::npos) << lines[0];
}

TEST_F(AppFixture, UnknownSessionStoreIsFatal) {
  CopySampleSite();
  std::string config = Config(testsupport::FreeLoopbackPort(), "127.0.0.1:1");
  // Inserts before the final brace, which turns an ending of "ui":"ui"}} into
  // "ui":"ui"},"sessions":{"store":"disk"}}.
  config.insert(config.size() - 1, R"(,"sessions":{"store":"disk"})");
  WriteFile(site() / "quillnest.json", config);
  auto& app = Start();
  ASSERT_EQ(app.WaitForExit(10s), 1);
  auto lines = testsupport::Lines(app.Stderr());
  ASSERT_EQ(lines.size(), 1u) << app.Stderr();
  ExpectLogLine(lines[0], R"(server.init: sessions.store must be "memory" or "db", not "disk")");
}

TEST_F(AppFixture, PortInUseLogsTheStartUpLineThenTheFatalLine) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the initialiser, so the system picks a free one at bind; getsockname
  // below reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  CopySampleSite();
  WriteFile(site() / "quillnest.json", Config(port, "127.0.0.1:1"));
  auto& app = Start();
  // The status is kept and the socket closed before the ASSERT, which would otherwise leave the
  // test with the socket open. Closing it before the exit would free the port too early.
  auto status = app.WaitForExit(10s);
  ::close(holder);
  ASSERT_EQ(status, 1);
  auto lines = testsupport::Lines(app.Stderr());
  ASSERT_EQ(lines.size(), 2u) << app.Stderr();
  ExpectLogLine(lines[0], "Running: http://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(lines[1].find(" Failed to init listen: "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace apptest
