#include "controllers/wikiauth.hpp"

#include "db/db.hpp"
#include "server/server.hpp"
#include "util/log.hpp"
#include "wiki/client.hpp"

namespace controllers {
namespace {

constexpr std::string_view kSelectUser = "SELECT id,role FROM `user` WHERE id=?";
// Each signed-in request may write it, so a database outage writes it once a second.
constexpr std::string_view kFindLog = "WikiAthenticator.Find:";
constexpr std::string_view kInsertUser = "INSERT INTO `user` (id, role) VALUES (?, 'member')";

util::Error LoginFailed(const util::Error& inner) { return util::Wrap("Login failed ", inner); }

}  // namespace

std::unique_ptr<router::auth::User> WikiAthenticator::Find(std::string_view username) {
  auto rows = server::Main.DB->Query(kSelectUser, {username});
  if (!rows.ok()) {
    util::log::Limited(kFindLog, std::string(kFindLog) + " " + rows.error().message);
    return nullptr;
  }
  if (!rows->Next()) {
    if (rows->Err()) util::log::Limited(kFindLog, std::string(kFindLog) + " " + rows->Err()->message);
    return nullptr;
  }
  auto user = router::auth::NewUser(*this, "", "member");
  std::string role = "member";
  // A row that cannot be read leaves the role at "member".
  if (rows->Scan(user->ID, role)) role = "member";
  user->Data = {{"role", role}};
  return user;
}

util::Result<std::unique_ptr<router::auth::User>> WikiAthenticator::Login(
    std::string_view username, std::string_view password) {
  // An address that does not parse fails this sign-in only; it must not end the server.
  auto client = wiki::Client::Create(server::Main.Config.Wiki.URL, wiki::ProgramUserAgent());
  if (!client.ok()) {
    util::log::Limited("wiki address", client.error().message);
    return LoginFailed(client.error());
  }
  if (auto error = client->Login(username, password)) return LoginFailed(*error);

  auto rows = server::Main.DB->Query(kSelectUser, {username});
  if (!rows.ok()) return LoginFailed(rows.error());
  std::string user_id;
  if (rows->Next()) {
    std::string stored_id, role;
    if (auto error = rows->Scan(stored_id, role)) return LoginFailed(*error);
    user_id = stored_id.substr(0, stored_id.find('@'));
    rows->Close();
  } else if (rows->Err()) {
    // Reading the result failed: that is no proof the user is new.
    return LoginFailed(*rows->Err());
  } else {
    rows->Close();
    auto inserted = server::Main.DB->Exec(kInsertUser, {username});
    if (!inserted.ok()) return LoginFailed(inserted.error());
    user_id = std::string(username);
  }
  return router::auth::NewUser(*this, std::move(user_id), "member");
}

util::Result<std::unique_ptr<router::auth::User>> WikiAthenticator::Register(
    std::string_view, std::string_view, const router::auth::UserData&) {
  return util::MakeError("Registration not allowed");
}

}  // namespace controllers
