#include "controllers/wikiauth.hpp"

#include <chrono>

#include "db/db.hpp"
#include "router/auth/list.hpp"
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
    router::auth::FindFailed(rows.error());
    return nullptr;
  }
  if (!rows->Next()) {
    if (rows->Err()) {
      util::log::Limited(kFindLog, std::string(kFindLog) + " " + rows->Err()->message);
      router::auth::FindFailed(*rows->Err());
    }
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
  // One deadline for the whole exchange (both calls), so that the visitor gets an answer
  // before the server's write time-out ends the request.
  client->SetDeadline(std::chrono::steady_clock::now() + server::Main.Config.Wiki.SignInTimeLimit());
  auto account = client->Login(username, password);
  if (!account.ok()) return LoginFailed(account.error());

  // The local user is the wiki's own spelling of the account: "alice" and "Alice" are one
  // wiki account, and so one row.
  auto known = StoredID(*account);
  if (!known.ok()) return LoginFailed(known.error());
  if (!known->has_value()) {
    auto inserted = server::Main.DB->Exec(kInsertUser, {*account});
    // A new user's ID is the whole name; a stored one's is cut at its first "@".
    if (inserted.ok()) return SignedIn(*account, *account);
    // A sign-in of the same name running beside this one may have inserted the row
    // first; then the insert broke the key and the user is known now.
    known = StoredID(*account);
    if (!known.ok() || !known->has_value()) return LoginFailed(inserted.error());
  }
  const std::string& stored_id = **known;
  return SignedIn(stored_id.substr(0, stored_id.find('@')), stored_id);
}

std::unique_ptr<router::auth::User> WikiAthenticator::SignedIn(std::string id, const std::string& stored_id) {
  auto user = router::auth::NewUser(*this, std::move(id), "member");
  user->Data = {{std::string(kAccountKey), stored_id}};
  return user;
}

util::Result<std::optional<std::string>> WikiAthenticator::StoredID(std::string_view username) {
  auto rows = server::Main.DB->Query(kSelectUser, {username});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    // Reading the result failed: that is no proof the user is new.
    if (rows->Err()) return *rows->Err();
    return std::optional<std::string>();
  }
  std::string stored_id, role;
  if (auto error = rows->Scan(stored_id, role)) return *error;
  return std::optional<std::string>(std::move(stored_id));
}

util::Result<std::unique_ptr<router::auth::User>> WikiAthenticator::Register(
    std::string_view, std::string_view, const router::auth::UserData&) {
  return util::MakeError("Registration not allowed");
}

}  // namespace controllers
