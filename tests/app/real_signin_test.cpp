// The built program signing visitors in against a real MediaWiki, with a real MariaDB:
// over plain HTTP, and in headless Chromium.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_fixture.hpp"
#include "http/request.hpp"
#include "support/mariadb_server.hpp"
#include "support/mediawiki_server.hpp"
#include "support/raw_client.hpp"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using testsupport::MediaWikiServer;

class RealSignInTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto& database = testsupport::MariaDBServer::Shared();
    ASSERT_FALSE(database.Truncate());
    auto wiki = MediaWikiServer::Create();
    ASSERT_TRUE(wiki) << wiki.error().message;
    wiki_ = std::move(wiki).value();

    CopySampleSite();
    port_ = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
    const auto db = database.ClientOptions();
    nlohmann::json config = {
        {"view", {{"title", "Test Archive"}}},
        {"db",
         {{"username", db.username},
          {"password", db.password},
          {"database", db.database},
          {"address", "127.0.0.1:" + std::to_string(db.port)}}},
        {"server", {{"host", "127.0.0.1"}, {"port", port_}, {"ui", "ui"}}},
        {"Wiki", {{"url", wiki_->ApiUrl()}}},
    };
    WriteFile(site() / "quillnest.json", config.dump());
    auto& app = Start();
    ASSERT_TRUE(app.WaitForStderr("Running: http://127.0.0.1:" + std::to_string(port_), 20s)) << app.Stderr();
    for (int i = 0; i < 500; ++i) {
      if (testsupport::RawClient(port_).connected()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server never listened";
  }

  void TearDown() override {
    AppFixture::TearDown();
    wiki_.reset();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<MediaWikiServer> wiki_;
  std::uint16_t port_ = 0;
};

// A visitor without a browser: a cookie jar and one request per connection.
class Visitor {
 public:
  Visitor(std::uint16_t port, std::string origin) : port_(port), origin_(std::move(origin)) {}

  testsupport::RawResponse Get(const std::string& target) { return Send("GET " + target, ""); }

  testsupport::RawResponse PostForm(const std::string& target, const std::map<std::string, std::string>& form) {
    std::string body;
    for (const auto& [name, value] : form) {
      body += (body.empty() ? "" : "&") + http::QueryEscape(name) + "=" + http::QueryEscape(value);
    }
    return Send("POST " + target,
                "Origin: " + origin_ + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Opens the sign-in page and posts its form with the page's anti-forgery token.
  testsupport::RawResponse SignIn(const std::string& username, const std::string& password) {
    const auto page = Get("/auth/signin");
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 500);
    static const std::regex token(R"re(<input[^>]*name="csrf"[^>]*value="([^"]*)")re");
    std::smatch found;
    EXPECT_TRUE(std::regex_search(page.body, found, token)) << page.body;
    return PostForm("/auth/signin",
                    {{"username", username}, {"password", password}, {"csrf", found[1]}, {"next", "/"}});
  }

  const std::map<std::string, std::string>& cookies() const { return cookies_; }

 private:
  testsupport::RawResponse Send(const std::string& request_line, const std::string& rest) {
    std::string cookie;
    for (const auto& [name, value] : cookies_) cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    std::string request = request_line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += rest.empty() ? "\r\n" : rest;
    auto response = testsupport::Fetch(port_, request);
    EXPECT_TRUE(response.has_value()) << request_line;
    if (!response) return {};
    for (std::string_view set : response->headers.Values("Set-Cookie")) {
      const std::string text(set.substr(0, set.find(';')));
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = text.substr(0, equals), value = text.substr(equals + 1);
      const bool cleared = value.empty() || std::string(set).find("Max-Age=0") != std::string::npos;
      if (cleared) {
        cookies_.erase(name);
      } else {
        cookies_[name] = value;
      }
    }
    return *response;
  }

  std::uint16_t port_;
  std::string origin_;
  std::map<std::string, std::string> cookies_;
};

TEST_F(RealSignInTest, MainAndBotPasswordsSignInAndAWrongOneIsRefused) {
  struct Case {
    std::string username, password;
    std::string shown;  // the name the next page shows
  };
  // The bot-password name twice: its first sign-in stores the user, the second finds it.
  const Case signing_in[] = {
      {std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kPassword),
       std::string(MediaWikiServer::kUser)},
      {std::string(MediaWikiServer::kBotName), std::string(MediaWikiServer::kBotPassword),
       std::string(MediaWikiServer::kBotName)},
      {std::string(MediaWikiServer::kBotName), std::string(MediaWikiServer::kBotPassword),
       std::string(MediaWikiServer::kBotName)},
  };
  for (const Case& c : signing_in) {
    SCOPED_TRACE(c.username);
    Visitor visitor(port_, Origin());
    const auto signed_in = visitor.SignIn(c.username, c.password);
    ASSERT_EQ(signed_in.status, 303) << signed_in.body << "\n" << app_->Stderr() << "\n" << wiki_->Log();
    EXPECT_EQ(signed_in.headers.Get("Location").value_or(""), "/");
    ASSERT_TRUE(visitor.cookies().count("sessid")) << "no session cookie";
    const auto next = visitor.Get("/");
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("Signed in as <strong>" + c.shown + "</strong>"), std::string::npos)
        << next.body.substr(0, 1500);
  }

  for (const auto& [username, password] :
       {std::pair{MediaWikiServer::kUser, std::string_view("not-the-password")},
        std::pair{MediaWikiServer::kBotName, MediaWikiServer::kPassword}}) {
    SCOPED_TRACE(std::string(username) + " with a wrong password");
    Visitor visitor(port_, Origin());
    const auto refused = visitor.SignIn(std::string(username), std::string(password));
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("Wrong user name or password"), std::string::npos) << refused.body;
    EXPECT_FALSE(visitor.cookies().count("sessid"));
    EXPECT_NE(visitor.Get("/").body.find("id=\"signin-link\""), std::string::npos);
  }
}

TEST_F(RealSignInTest, HeadlessChromiumSignsInAndOut) {
  const fs::path shots = fs::path(QUILLNEST_BINARY_DIR) / "browser-screenshots";
  fs::remove_all(shots);
  fs::create_directories(shots);
  std::cout << "Screenshots of the sign-in page: " << shots.string() << std::endl;
  RecordProperty("screenshots", shots.string());

  testsupport::ChildProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(QUILLNEST_SOURCE_DIR) + "/tests/browser/signin_flow.py", Origin(),
                  std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kPassword), shots.string()};
  options.working_directory = root_.string();
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", home().string()}, {"LANG", "C.UTF-8"},
                         {"TMPDIR", root_.string()}};
  options.end_with_parent = true;
  testsupport::ChildProcess browser(options);
  const auto status = browser.WaitForExit(240s);
  if (!status) browser.Stop();
  EXPECT_EQ(status, std::optional<int>(0)) << browser.Stderr() << "\nthe server's log:\n" << app_->Stderr();
  for (const char* name : {"signin-desktop.png", "signin-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

}  // namespace
}  // namespace apptest
