#pragma once
// A real MediaWiki for tests: the wiki installed on this machine (scripts/setup.sh), on an
// SQLite database of its own in a temporary folder, served by PHP's built-in web server on
// a free 127.0.0.1 port. The wiki has one user with a main password and a bot password.
//
//   auto wiki = testsupport::MediaWikiServer::Create();
//   ASSERT_TRUE(wiki) << wiki.error().message;
//   client = wiki::Client::Create((*wiki)->ApiUrl(), ...);
//
// Installing a wiki takes about a second, so it is done once per machine (per user and
// wiki version) into a template folder that every server copies.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "util/error.hpp"

namespace testsupport {

class MediaWikiServer {
 public:
  // The wiki's user, its main password, and its bot password's login name and password.
  static constexpr std::string_view kUser = "Alice";
  static constexpr std::string_view kPassword = "Alice-main-pass-2931";
  static constexpr std::string_view kBotName = "Alice@peerbot";
  static constexpr std::string_view kBotPassword = "p33rb0tp4ssw0rdabcdefghijklmnop1";

  // A new wiki of its own, answering; stopped and deleted with the object.
  static util::Result<std::unique_ptr<MediaWikiServer>> Create();

  MediaWikiServer(const MediaWikiServer&) = delete;
  MediaWikiServer& operator=(const MediaWikiServer&) = delete;
  ~MediaWikiServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/api.php"
  std::string ApiUrl() const;
  // What the web server wrote so far (one line per request, and PHP's errors).
  std::string Log() const;

 private:
  explicit MediaWikiServer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  util::Status Start();
  util::Status WaitUntilReady();

  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> php_;
};

}  // namespace testsupport
