// Registering and rendering pages from real template files in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "http/recorder.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"
#include "support/requests.hpp"
#include "view/renderer.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::MatchesRegex;
using tmpl::Value;

// Gives each test its own site folder with the layout the renderer expects. A test writes its
// templates first and then calls InitAt, which reads them; Render works from what was registered.
class Site : public testing::Test {
 protected:
  void SetUp() override {
    // Held-back log lines are counted per key for the whole process, so a test that expects a line
    // in the log must not inherit the limits of an earlier one.
    util::log::ResetLimitsForTest();
    // An array rather than a pointer to the literal, because mkdtemp writes the chosen name into
    // it.
    char pattern[] = "/tmp/quillnest-view-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // An ofstream creates files but no folders, so these must be there before Write is called.
    fs::create_directories(dir_ / "view/templates/base");
  }
  void TearDown() override {
    // Registered pages outlive the fixture, as the view functions are free functions; without this
    // a later test could meet pages of this one.
    view::ResetCache();
    fs::remove_all(dir_);
  }

  void Write(const std::string& relative, const std::string& text) {
    std::ofstream(dir_ / "view/templates" / relative) << text;
  }
  // Writes the pair of files that InitAt registers as "index": the page itself and the base around
  // it.
  void WriteBoth(const std::string& page, const std::string& base) {
    Write("index.tmpl", page);
    Write("base/default.tmpl", base);
  }
  std::string Root() const { return dir_.string(); }

  fs::path dir_;
};

// Holds just the two fields these templates use; a template asking for another one fails while it
// runs.
Value Model(const std::string& user_name) {
  return Value::Record().Set("UserName", user_name).Set("ViewTitle", "Index - Site");
}

// Only the root's text is compared, so the folders need not exist. An empty working directory
// gives a relative root, not one starting with "/".
TEST(RootPath, JoinsTheWorkingDirectory) {
  struct {
    const char* wd;
    const char* root;
  } cases[] = {{"/srv/site", "/srv/site/view/templates"}, {"/", "/view/templates"}, {"", "view/templates"},
               {"/srv/site/", "/srv/site/view/templates"}};
  for (const auto& c : cases) {
    view::InitRoot(c.wd);
    EXPECT_EQ(view::RootPath(), c.root) << c.wd;
  }
}

// EXPECT_EXIT runs the call in a child process, so the fatal exit with status 1 ends that child
// and not the test run; the pattern is matched against its standard error.
TEST(Register, FilesUnderTheRoot) {
  // The fatal line names the page file the root leads to.
  EXPECT_EXIT(view::InitAt("/srv/site"), testing::ExitedWithCode(1),
              "Failed to register index: open /srv/site/view/templates/index.tmpl: No such file or directory");
  EXPECT_EXIT(view::InitAt("/"), testing::ExitedWithCode(1),
              "Failed to register index: open /view/templates/index.tmpl: ");
}

// The page file exists here, so opening it succeeds and the base file is the one that fails. The
// line still speaks of registering "index", the page being set up.
TEST_F(Site, MissingBaseFileEndsTheProcess) {
  Write("index.tmpl", "{{define \"content\"}}x{{end}}");
  EXPECT_EXIT(view::InitAt(Root()), testing::ExitedWithCode(1),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to register index: open " + Root() +
                           "/view/templates/base/default.tmpl: No such file or directory\n"));
}

TEST_F(Site, ParseErrorEndsTheProcessNamingFileAndLine) {
  WriteBoth("{{define \"content\"}}\n\n{{if .UserName}}{{end}}", "{{define \"base\"}}{{end}}");
  EXPECT_EXIT(view::InitAt(Root()), testing::ExitedWithCode(1),
              HasSubstr("Failed to register index: " + Root() + "/view/templates/index.tmpl:3: unexpected end of input"));
  // Defining a name twice within one file is an error; the same name in the page and the base file
  // is allowed, as a later test shows.
  WriteBoth("{{define \"a\"}}1{{end}}", "{{define \"base\"}}x{{end}}\n{{define \"base\"}}y{{end}}");
  EXPECT_EXIT(view::InitAt(Root()), testing::ExitedWithCode(1),
              HasSubstr("default.tmpl:2: multiple definition of template \"base\""));
}

TEST_F(Site, RelativeRootFromAnEmptyWorkingDirectory) {
  WriteBoth("{{define \"content\"}}page{{end}}", "{{define \"base\"}}[{{template \"content\" .}}]{{end}}");
  // In a child process, so that changing the directory leaves the other tests alone.
  EXPECT_EXIT(
      {
        if (::chdir(Root().c_str()) != 0) std::_Exit(2);
        view::InitAt("");
        http::ResponseRecorder rec;
        view::Render(rec, "index", 200, Model("x"));
        std::_Exit(rec.body() == "[page]" ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Site, UnknownPageAnswers500) {
  WriteBoth("", "{{define \"base\"}}x{{end}}");
  view::InitAt(Root());
  // An unknown page is reported to the client only: the captured log must stay empty.
  testing::internal::CaptureStderr();
  http::ResponseRecorder rec;
  view::Render(rec, "missing", 200, Model("x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.body(), "Template not found: missing");
  EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

// Rendering starts at the template named "base", which this set lacks. The caller's 404 is kept,
// so the failure shows only in the log and in the empty body.
TEST_F(Site, SetWithoutBaseGivesTheStatusAndAnEmptyBody) {
  WriteBoth("{{define \"content\"}}x{{end}}", "{{define \"layout\"}}y{{end}}");
  view::InitAt(Root());
  testing::internal::CaptureStderr();
  http::ResponseRecorder rec;
  view::Render(rec, "index", 404, Model("x"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.status(), 404);
  EXPECT_TRUE(rec.wrote_header());
  EXPECT_EQ(rec.body(), "");
  // The pattern must match the whole capture, and [^\n]* cannot cross a line end, so exactly one
  // line is accepted.
  EXPECT_THAT(log, MatchesRegex("[0-9/]{10} [0-9:]{8} Template error: [^\n]*\"base\"[^\n]*\n"));
}

// Output made before the failing field stays, and "<p>after</p>" never comes. The log names the
// file, the line and the template being executed.
TEST_F(Site, FailureKeepsWhatWasWritten) {
  WriteBoth("", "{{define \"base\"}}<p>{{.UserName}}</p>{{.NoSuchField}}<p>after</p>{{end}}");
  view::InitAt(Root());
  testing::internal::CaptureStderr();
  http::ResponseRecorder rec;
  view::Render(rec, "index", 200, Model("ann"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.body(), "<p>ann</p>");
  EXPECT_THAT(log, HasSubstr("Template error: "));
  EXPECT_THAT(log, HasSubstr("default.tmpl:1: executing \"base\": can't evaluate field NoSuchField"));
}

TEST_F(Site, BaseInvokesTheTemplatesOfThePageFile) {
  // Text outside any "define" becomes a template named after its file, which is how the base can
  // call "index.tmpl".
  WriteBoth("outside {{.UserName}}{{define \"content\"}}<p>{{.UserName}}</p>{{end}}",
            "{{define \"base\"}}<title>{{.ViewTitle}}</title>{{template \"content\" .}}|{{template \"index.tmpl\" .}}{{end}}");
  view::InitAt(Root());
  http::ResponseRecorder rec;
  view::Render(rec, "index", 200, Model("<b>ann</b>"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "<title>Index - Site</title><p>&lt;b&gt;ann&lt;/b&gt;</p>|outside &lt;b&gt;ann&lt;/b&gt;");
  // Render leaves the content type unset on success; only the answer for an unknown page was seen
  // to set one.
  EXPECT_FALSE(rec.headers().Has("Content-Type"));
}

// "content" is defined in both files and the base's wins. The base's "footer" holds only white
// space, so it does not replace the one from the page.
TEST_F(Site, NameInBothFilesRendersTheBaseDefinitionUnlessBlank) {
  WriteBoth("{{define \"content\"}}page{{end}}{{define \"footer\"}}page footer{{end}}",
            "{{define \"base\"}}{{template \"content\"}}/{{template \"footer\"}}{{end}}"
            "{{define \"content\"}}base{{end}}{{define \"footer\"}}\n  {{end}}");
  view::InitAt(Root());
  http::ResponseRecorder rec;
  view::Render(rec, "index", 200, Model("x"));
  EXPECT_EQ(rec.body(), "base/page footer");
}

// Pages of up to the response writer's buffer and beyond, over a real connection: each
// arrives whole, as the recorder has it, in one answer with a length when it fits and in
// chunks when it does not, also when the template fails after writing. Twice over one
// connection, since a page's buffer may pass to the connection and come back.
TEST_F(Site, PagesOfEverySizeArriveWholeOverAConnection) {
  // The failing field comes after the whole list, so a failing page has the same bytes as a good
  // one and differs only in how it ends.
  WriteBoth("", "{{define \"base\"}}{{range .Items}}{{.}}{{end}}{{if .Fail}}{{.NoSuchField}}{{end}}{{end}}");
  view::InitAt(Root());
  auto page = [](int lines, bool fail) {
    Value items = Value::List();
    // Each line is 99 letters and a newline, 100 bytes in all. The letter changes from line to
    // line, so lost or swapped pieces show up in the comparison.
    for (int i = 0; i < lines; ++i) items.Append(std::string(99, static_cast<char>('a' + i % 26)) + "\n");
    return Value::Record().Set("Items", items).Set("Fail", fail);
  };
  // The handler refers to `page`, which is declared before the server and therefore destroyed
  // after it.
  testsupport::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    // The path carries the line count and the outcome: in "/82/fail" the next slash is at 3, so
    // substr(1, 2) gives "82".
    const std::string lines = r.path.substr(1, r.path.find('/', 1) - 1);
    view::Render(w, "index", 200, page(std::stoi(lines), r.path.ends_with("/fail")));
  });
  testsupport::RawClient client(server.port());
  // The failing pages log their errors; capturing keeps those expected lines out of the test
  // output.
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round) {
    // The sizes lie on both sides of the 8192-byte limit: 81 lines make 8100 bytes and fit, 82
    // make 8200 and are sent in chunks.
    for (int lines : {1, 81, 82, 300}) {
      for (bool fail : {false, true}) {
        http::ResponseRecorder rec;
        view::Render(rec, "index", 200, page(lines, fail));
        const std::string target = "/" + std::to_string(lines) + (fail ? "/fail" : "/ok");
        auto got = client.RoundTrip(testsupport::Get(target));
        ASSERT_TRUE(got) << target;
        EXPECT_EQ(got->body, rec.body()) << target;
        EXPECT_EQ(got->body.size(), lines * 100u) << target;
        EXPECT_EQ(got->chunked, lines * 100 > 8192) << target;
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(Site, RegisterReplacesAndKeepsPagesApart) {
  WriteBoth("{{define \"content\"}}index{{end}}", "{{define \"base\"}}{{template \"content\"}}{{end}}");
  Write("other.tmpl", "{{define \"content\"}}other{{end}}");
  view::InitAt(Root());
  // Names are given without ".tmpl" and are looked up under the root, so InitAt has to come first.
  // Both pages define "content" and share one base, yet each must render its own.
  view::Register("other", "base/default");
  http::ResponseRecorder index, other;
  view::Render(index, "index", 200, Model("x"));
  view::Render(other, "other", 200, Model("x"));
  EXPECT_EQ(index.body(), "index");
  EXPECT_EQ(other.body(), "other");
}

}  // namespace
