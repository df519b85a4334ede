// The built program signing visitors in against a real MediaWiki, with a real MariaDB:
// over plain HTTP, and in headless Chromium.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/real_wiki_site.hpp"

namespace apptest {
namespace {

using testsupport::MediaWikiServer;

class RealSignInTest : public RealWikiSiteTest {};

TEST_F(RealSignInTest, MainAndBotPasswordsSignInAndAWrongOneIsRefused) {
  struct Case {
    std::string username, password;
  };
  // Every spelling of the one wiki account is the one local user the wiki names: the
  // name in another case, and a bot password (twice: its first sign-in finds the user
  // stored, the second too).
  const std::string lower = "a" + std::string(MediaWikiServer::kUser.substr(1));
  const Case signing_in[] = {
      {std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kPassword)},
      {lower, std::string(MediaWikiServer::kPassword)},
      {std::string(MediaWikiServer::kBotName), std::string(MediaWikiServer::kBotPassword)},
      {std::string(MediaWikiServer::kBotName), std::string(MediaWikiServer::kBotPassword)},
  };
  for (const Case& c : signing_in) {
    SCOPED_TRACE(c.username);
    Cookies jar;
    OpenForm(jar);
    const auto signed_in = PostSignIn(jar, c.username, c.password);
    ASSERT_EQ(signed_in.status, 303) << signed_in.body << "\n" << app_->Stderr() << "\n" << wiki_->Log();
    EXPECT_EQ(signed_in.headers.Get("Location").value_or(""), "/");
    ASSERT_TRUE(jar.values.count("sessid")) << "no session cookie";
    // The next request finds the session's user: the page shows the wiki's name for it.
    const std::string next = FrontPage(jar);
    EXPECT_NE(next.find("Signed in as <strong>" + std::string(MediaWikiServer::kUser) + "</strong>"),
              std::string::npos)
        << next.substr(0, 1500);
  }
  EXPECT_EQ(UserRows(), std::vector<std::string>{std::string(MediaWikiServer::kUser)});

  for (const auto& [username, password] :
       {std::pair{MediaWikiServer::kUser, std::string_view("not-the-password")},
        std::pair{MediaWikiServer::kBotName, MediaWikiServer::kPassword}}) {
    SCOPED_TRACE(std::string(username) + " with a wrong password");
    Cookies jar;
    OpenForm(jar);
    const auto refused = PostSignIn(jar, std::string(username), std::string(password));
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.body.find("Wrong user name or password"), std::string::npos) << refused.body;
    EXPECT_FALSE(jar.values.count("sessid"));
    EXPECT_NE(FrontPage(jar).find("id=\"signin-link\""), std::string::npos);
  }
}

TEST_F(RealSignInTest, HeadlessChromiumSignsInAndOut) {
  const fs::path shots =
      ScreenshotFolder("browser-screenshots", "the sign-in page and the signed-in front page");
  std::string output;
  const auto status = RunBrowserFlow("signin_flow.py", shots.string(), &output);
  EXPECT_EQ(status, std::optional<int>(0)) << output << "\nthe server's log:\n" << app_->Stderr();
  for (const char* name :
       {"signin-desktop.png", "signin-phone.png", "front-desktop.png", "front-phone.png"}) {
    EXPECT_TRUE(fs::exists(shots / name)) << name;
  }
}

}  // namespace
}  // namespace apptest
