#pragma once
// The program with the sample site and a real MariaDB whose page tables start empty, and
// what tests need to write pages as a browser would: sign in, open a form, post it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <utility>

#include "app/signin_site.hpp"
#include "support/mariadb_server.hpp"
#include "support/process.hpp"
#include "support/status_matchers.hpp"
#include "wiki/fake_wiki.hpp"

namespace apptest {

using Fields = std::initializer_list<std::pair<std::string, std::string>>;

// A stand-in wiki's answers that accept every name with the password "right".
inline wiki::testing::FakeReply AcceptingWikiReply(const wiki::testing::RecordedRequest& request) {
  http::FormValues form;
  http::ParseQuery(request.body, form);
  auto value = [&](const char* name) { return form.count(name) ? form[name].front() : std::string(); };
  if (value("lgtoken").empty())
    return wiki::testing::Json(R"({"login":{"result":"NeedToken","token":"tk"}})");
  if (value("lgpassword") == "right") return wiki::testing::Json(R"({"login":{"result":"Success"}})");
  return wiki::testing::Json(R"({"login":{"result":"Failed","reason":"Incorrect password"}})");
}

// Empties the page tables of the shared MariaDB; SignInSiteTest::StartSite empties the rest.
inline void EmptyPages() {
  ASSERT_THAT(testsupport::MariaDBServer::Shared().Truncate({"page", "page_revision", "page_state"}),
              testsupport::IsOk());
}

class PagesSiteTest : public SignInSiteTest {
 protected:
  // A jar signed in as `name` (a member, or `role`) through a wiki that answers as
  // AcceptingWikiReply does.
  Cookies SignedIn(const std::string& name, const std::string& role = "member") {
    Cookies jar;
    OpenForm(jar);
    EXPECT_EQ(PostSignIn(jar, name, "right").status, 303);
    if (role != "member") SetRole(name, role);
    return jar;
  }

  // Starts the program with index.tmpl and base/default.tmpl of its own, which show the
  // list's fields, and no other template; the shared MariaDB's tables are left as they are.
  void StartWithOnlyTheIndexTemplates() {
    auto& mariadb = testsupport::MariaDBServer::Shared();
    WriteFile(site() / "view/templates/index.tmpl",
              "{{define \"content\"}}[{{range .Headers}}{{.Name}}{{else}}none{{end}}|{{.Category}}|"
              "{{len .ActiveTags}}|{{len .FavoriteTags}}|{{.UserName}}|{{.Base.ViewTitle}}]{{end}}");
    WriteFile(site() / "view/templates/base/default.tmpl",
              "{{define \"base\"}}<p>{{.ViewTitle}}{{template \"content\" .}}</p>\n{{end}}");
    std::filesystem::create_directories(site() / "ui");
    port_ = testsupport::FreeLoopbackPort();
    WriteFile(site() / "quillnest.json",
              R"({"view":{"title":"Test Archive"},"db":{"username":")" + std::string(mariadb.kUser) +
                  R"(","password":")" + std::string(mariadb.kPassword) + R"(","database":"quillnest",)" +
                  R"("address":"127.0.0.1:)" + std::to_string(mariadb.port()) +
                  R"("},"server":{"host":"127.0.0.1","port":)" + std::to_string(port_) + R"(,"ui":"ui"}})");
    auto& app = Start();
    ASSERT_TRUE(
        app.WaitForStderr("Running: http://127.0.0.1:" + std::to_string(port_), std::chrono::seconds(20)))
        << app.Stderr();
    for (int i = 0; i < 500 && !testsupport::RawClient(static_cast<std::uint16_t>(port_)).connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sets the role of the user `id` in the database; the next request finds it.
  void SetRole(const std::string& id, const std::string& role) {
    auto admin = db::Open(testsupport::MariaDBServer::Shared().AdminOptions());
    ASSERT_THAT(admin, testsupport::IsOk());
    ASSERT_THAT((*admin)->Exec("UPDATE quillnest.`user` SET role=? WHERE id=?", {role, id}),
                testsupport::IsOk());
  }

  // A form body with the jar's token first.
  static std::string FormWithToken(Cookies& jar, Fields fields) {
    std::string body = Form({{"csrf", jar.values["csrf"]}});
    for (const auto& [name, value] : fields) body += "&" + Form({{name, value}});
    return body;
  }

  testsupport::RawResponse Post(Cookies& jar, const std::string& target, Fields fields,
                                const std::string& headers = "") {
    auto r = Send("POST", target, jar.Header() + headers, FormWithToken(jar, fields));
    jar.Take(r);
    return r;
  }

  testsupport::RawResponse Get(Cookies& jar, const std::string& target) {
    auto r = Send("GET", target, jar.Header());
    jar.Take(r);
    return r;
  }

  // Writes a page; its ID, or "" (with a failure recorded) when it was not saved.
  std::string Write(Cookies& jar, Fields fields) {
    auto r = Post(jar, "/pages/new", fields);
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 2000);
    const std::string location(r.headers.Get("Location").value_or(""));
    static const std::regex page(R"(^/pages/([0-9a-f]{24})$)");
    std::smatch match;
    if (!std::regex_match(location, match, page)) {
      ADD_FAILURE() << "no page's address: " << location;
      return "";
    }
    return match[1];
  }

  // The value of the hidden field `name` in a form of `body`.
  // A plain search: writers call it on many threads at once, and compiling a regex there
  // races on the locale's shared cache.
  static std::string Hidden(const std::string& body, const std::string& name) {
    const std::string field = "<input type=\"hidden\" name=\"" + name + "\" value=\"";
    const auto start = body.find(field);
    if (start == std::string::npos) return "";
    const auto value = start + field.size();
    const auto end = body.find('"', value);
    return end == std::string::npos || body.compare(end, 2, "\">") != 0 ? "" : body.substr(value, end - value);
  }

  // The text of the textarea with this id, as the page holds it (escaped).
  static std::string TextArea(const std::string& body, const std::string& id) {
    const std::string open = "<textarea id=\"" + id + "\"";
    auto start = body.find(open);
    if (start == std::string::npos) return "<none>";
    start = body.find('>', start) + 1;
    return body.substr(start, body.find("</textarea>", start) - start);
  }
};

}  // namespace apptest
