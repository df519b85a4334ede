/*
 * Issues and looks up feed tokens by digest: the plain token leaves only as the result of
 * RenewFeedToken, and a lookup hashes the text it is given to find the row. Each database access
 * runs in its own transaction.
 */
#include "model/feed_tokens.hpp"

#include "db/db.hpp"
#include "model/clock.hpp"
#include "server/server.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"

namespace model {
namespace {

util::Result<db::Transaction> Begin() {
  if (!server::Main.DB) return util::MakeError("feeds: no database");
  return server::Main.DB->Begin();
}

}  // namespace

util::Result<std::string> RenewFeedToken(std::string_view user) {
  std::string token = util::RandomHex(kFeedTokenBytes);
  auto tx = Begin();
  if (!tx) return tx.error();
  auto stored = tx->Exec("REPLACE INTO `feed_token` (user,digest,created) VALUES (?,?,?)",
                         {user, util::Sha256Hex(token), NowMicroseconds()});
  if (!stored) return stored.error();
  // The token is handed out only after the commit, so a failed save never yields an address that
  // was not stored.
  if (auto error = tx->Commit()) return *error;
  return token;
}

util::Result<std::optional<std::string>> FeedTokenUser(std::string_view token) {
  // Text of another form counts as unknown before the database is needed.
  if (!util::IsRandomHex(token, kFeedTokenBytes)) return std::optional<std::string>();
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query("SELECT user FROM `feed_token` WHERE digest=?", {util::Sha256Hex(token)});
  if (!rows) return rows.error();
  if (!rows->Next()) {
    // Next is false both at the end and on failure; Err tells them apart.
    if (rows->Err()) return *rows->Err();
    return std::optional<std::string>();
  }
  std::string user;
  if (auto error = rows->Scan(user)) return *error;
  return std::optional<std::string>(std::move(user));
}

util::Result<bool> HasFeedToken(std::string_view user) {
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query("SELECT 1 FROM `feed_token` WHERE user=?", {user});
  if (!rows) return rows.error();
  const bool found = rows->Next();
  if (rows->Err()) return *rows->Err();
  return found;
}

}  // namespace model
