// The wiki client against a real MediaWiki: the installed wiki on SQLite, served on
// loopback by PHP's built-in web server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/mediawiki_server.hpp"
#include "wiki/client.hpp"

namespace {

using testsupport::MediaWikiServer;

// The tests share one server, created once for the suite, while each sign-in uses a new client and
// so starts without a session.
class RealWiki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = MediaWikiServer::Create();
    if (created) {
      wiki_ = std::move(created).value();
    } else {
      // Kept for SetUp, which reports it in each test while wiki_ is still null.
      failure_ = created.error().message;
    }
  }
  static void TearDownTestSuite() { wiki_.reset(); }
  // A fatal failure here makes gtest skip the test body, so the bodies can use wiki_ without
  // checking it.
  void SetUp() override { ASSERT_NE(wiki_, nullptr) << failure_; }

  static wiki::Client NewClient() {
    auto client = wiki::Client::Create(wiki_->ApiUrl(), wiki::ProgramUserAgent());
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(client).value();
  }

  // The name the wiki's session of `client` is signed in as ("" for an anonymous one).
  static std::string SignedInName(wiki::Client& client) {
    auto info = client.Call({{"action", "query"}, {"meta", "userinfo"}});
    // The prefix keeps a failed call from looking like an anonymous session.
    if (!info) return "error: " + info.error().message;
    const auto& user = (*info)["query"]["userinfo"];
    // MediaWiki names anonymous users too, so the presence of "anon" decides, whatever its value.
    return user.contains("anon") ? "" : user.value("name", "");
  }

  static inline std::unique_ptr<MediaWikiServer> wiki_;
  static inline std::string failure_;
};

TEST_F(RealWiki, SignsInWithTheMainPasswordAndWithTheBotPassword) {
  // The wiki capitalises a name's first letter and reads "_" as a space.
  const std::string lower = "a" + std::string(MediaWikiServer::kUser.substr(1));
  for (const auto& [name, password] : {std::pair{MediaWikiServer::kUser, MediaWikiServer::kPassword},
                                       std::pair{std::string_view(lower), MediaWikiServer::kPassword},
                                       std::pair{MediaWikiServer::kBotName, MediaWikiServer::kBotPassword}}) {
    SCOPED_TRACE(std::string(name));
    wiki::Client client = NewClient();
    auto signed_in = client.Login(name, password);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().message << "\n" << wiki_->Log();
    // The wiki's own spelling of the account, for a bot password too.
    EXPECT_EQ(*signed_in, MediaWikiServer::kUser);
    // The client's later calls run in the wiki session the sign-in made.
    EXPECT_EQ(SignedInName(client), MediaWikiServer::kUser);
  }
}

TEST_F(RealWiki, WrongPasswordsAreRefused) {
  struct Case {
    std::string name, password;
  };
  const Case cases[] = {
      {std::string(MediaWikiServer::kUser), "not-the-password"},
      {std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kBotPassword)},
      {std::string(MediaWikiServer::kBotName), std::string(MediaWikiServer::kPassword)},
      {"Nobody-" + std::string(MediaWikiServer::kUser), std::string(MediaWikiServer::kPassword)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.password);
    wiki::Client client = NewClient();
    const auto signed_in = client.Login(c.name, c.password);
    ASSERT_FALSE(signed_in.ok());
    // With the wiki's reason, which names no detail of the account.
    EXPECT_EQ(signed_in.error().message,
              "Error logging in: Failed (Incorrect username or password entered. Please try again.)");
    EXPECT_EQ(SignedInName(client), "");
  }
}

}  // namespace
