#pragma once
// The program with the sample site, a private MariaDB and a wiki at a given address, and
// what the tests need to sign in to it as a browser would without one: a cookie jar,
// form bodies, and one request per connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_fixture.hpp"
#include "http/request.hpp"
#include "util/form.hpp"
#include "support/mariadb_server.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/status_matchers.hpp"

namespace apptest {

struct Cookies {
  std::map<std::string, std::string> values;
  // Applies the Set-Cookie lines of a response.
  void Take(const testsupport::RawResponse& r) {
    for (auto line : r.headers.Values("Set-Cookie")) {
      std::string text(line.substr(0, line.find(';')));
      auto eq = text.find('=');
      std::string name = text.substr(0, eq), value = text.substr(eq + 1);
      if (line.find("Max-Age=0") != std::string_view::npos) {
        values.erase(name);
      } else {
        values[name] = value;
      }
    }
  }
  std::string Header() const {
    if (values.empty()) return "";
    std::string header = "Cookie: ";
    for (const auto& [name, value] : values) header += name + "=" + value + "; ";
    return header.substr(0, header.size() - 2) + "\r\n";
  }
};

inline std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += "&";
    body += util::QueryEscape(name) + "=" + util::QueryEscape(value);
  }
  return body;
}

class SignInSiteTest : public AppFixture {
 protected:
  // Starts the program with the sample site, the emptied shared MariaDB and the wiki whose
  // action API is at `wiki_url`; without the sign-in page's template when told so.
  // `more_settings` (",\"section\":{...}") is added to the configuration's sections.
  // Called again (after the program was stopped), it starts the program anew on the same
  // site, with the tables as they are when told to keep them.
  void StartSite(const std::string& wiki_url, bool with_signin_page = true,
                 const std::string& more_settings = "", bool keep_tables = false) {
    auto& mariadb = testsupport::MariaDBServer::Shared();
    if (!keep_tables) {
      ASSERT_THAT(mariadb.Truncate(), testsupport::IsOk());
    }
    if (!std::filesystem::exists(site() / "view")) CopySampleSite();
    if (!with_signin_page) std::filesystem::remove(site() / "view/templates/signin.tmpl");
    port_ = testsupport::FreeLoopbackPort();
    WriteFile(site() / "quillnest.json",
              R"({"view":{"title":"Test Archive"},"db":{"username":")" + std::string(mariadb.kUser) +
                  R"(","password":")" + std::string(mariadb.kPassword) + R"(","database":"quillnest",)" +
                  R"("address":"127.0.0.1:)" + std::to_string(mariadb.port()) +
                  R"("},"server":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
                  R"(,"ui":"ui"},"Wiki":{"url":")" + wiki_url + R"("})" + more_settings + "}");
    auto& app = Start();
    ASSERT_TRUE(app.WaitForStderr("Running: http://127.0.0.1:" + std::to_string(port_), std::chrono::seconds(20)))
        << app.Stderr();
    // The line comes just before listening.
    for (int i = 0; i < 500; ++i) {
      if (testsupport::RawClient(static_cast<std::uint16_t>(port_)).connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the server never listened";
  }

  // One request over a connection of its own; a POST carries `body` as a form. `source`
  // is the local address to send from ("" for any).
  testsupport::RawResponse Send(const std::string& method, const std::string& target,
                                const std::string& headers = "", const std::string& body = "",
                                const std::string& source = "") {
    const auto port = static_cast<std::uint16_t>(port_);
    const std::string request = testsupport::BrowserRequest(method, target, port, headers, body);
    testsupport::RawClient client(port, "127.0.0.1", source);
    auto response = client.RoundTrip(request, method == "HEAD", std::chrono::seconds(15));
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(testsupport::RawResponse{});
  }

  // Opens the sign-in page, as a browser would, and keeps its cookies.
  void OpenForm(Cookies& jar) {
    auto page = Send("GET", "/auth/signin", jar.Header());
    ASSERT_EQ(page.status, 200) << page.body;
    jar.Take(page);
    ASSERT_TRUE(jar.values.count("csrf"));
    ASSERT_THAT(page.body, ::testing::HasSubstr(R"(name="csrf" value=")" + jar.values["csrf"] + "\""));
  }

  // `headers` are added to the cookie line.
  testsupport::RawResponse PostSignIn(Cookies& jar, const std::string& name, const std::string& password,
                                      const std::string& next = "/", const std::string& source = "",
                                      const std::string& headers = "") {
    auto r = Send("POST", "/auth/signin", jar.Header() + headers,
                  Form({{"csrf", jar.values["csrf"]}, {"username", name}, {"password", password}, {"next", next}}),
                  source);
    jar.Take(r);
    return r;
  }

  std::string FrontPage(const Cookies& jar) { return Send("GET", "/", jar.Header()).body; }

  // The ids of the `user` table's rows.
  static std::vector<std::string> UserRows() {
    std::vector<std::string> ids;
    auto handle = db::Open(testsupport::MariaDBServer::Shared().ClientOptions()).value();
    auto rows = handle->Query("SELECT id FROM `user` ORDER BY id");
    if (!rows.ok()) return {"error: " + rows.error().message};
    while (rows->Next()) {
      std::string id;
      if (rows->Scan(id)) return {"unreadable row"};
      ids.push_back(id);
    }
    return ids;
  }

  int port_ = 0;
};

}  // namespace apptest
