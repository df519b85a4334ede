/*
 * Reads and changes the tags that readers see: those most used on recently published pages, and
 * each user's own favourites. The public functions each open a transaction through Begin, and the
 * two lists turn their rows into tags through ReadTags. Only SetFavorite writes, so only it
 * commits; it then raises the shared page version and announces the change in this process. Both
 * lists leave out disabled tags.
 */
#include "model/reader_tags.hpp"

#include "db/db.hpp"
#include "model/clock.hpp"
#include "model/page_generation.hpp"
#include "server/server.hpp"

namespace model {
namespace {

constexpr std::int64_t kMicrosecondsADay = 86'400'000'000;

// Tags' names may hold any character: their reads and writes speak utf8mb4, as a
// transaction does.
util::Result<db::Transaction> Begin() {
  if (!server::Main.DB) return util::MakeError("tags: no database");
  return server::Main.DB->Begin();
}

util::Result<std::vector<Tag>> ReadTags(db::Rows& rows) {
  std::vector<Tag> tags;
  while (rows.Next()) {
    Tag tag;
    if (auto error = rows.Scan(tag.ID, tag.Type, tag.Name)) return *error;
    tags.push_back(std::move(tag));
  }
  // Next() returns false at the end of the rows and on a failure alike, so without this check a
  // broken read would pass for a shorter list.
  if (rows.Err()) return *rows.Err();
  return tags;
}

}  // namespace

// Ranks tags by their number of `page_tag` rows published after `since` and up to `now`, so pages
// dated in the future do not count. Ties go by name, then ID, which keeps the order stable.
util::Result<std::vector<Tag>> ActiveTags(std::int64_t now, ActiveTagRule rule) {
  if (rule.limit <= 0 || rule.days <= 0) return std::vector<Tag>();
  auto tx = Begin();
  if (!tx) return tx.error();
  // The cap keeps the product within 64 bits: 1,000,000 days make 8.64e16 microseconds, while the
  // type holds about 9.2e18.
  const std::int64_t since = now - std::min<std::int64_t>(rule.days, 1'000'000) * kMicrosecondsADay;
  auto rows = tx->Query(
      "SELECT t.id,t.type,t.name FROM `page_tag` pt JOIN `tag` t ON t.id=pt.tag "
      "WHERE pt.published>? AND pt.published<=? AND NOT t.disabled "
      "GROUP BY t.id,t.type,t.name ORDER BY COUNT(*) DESC,t.name,t.id LIMIT ?",
      {since, now, rule.limit});
  if (!rows) return rows.error();
  return ReadTags(*rows);
}

util::Result<std::vector<Tag>> FavoriteTags(std::string_view user) {
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query(
      "SELECT t.id,t.type,t.name FROM `favorite_tag` f JOIN `tag` t ON t.id=f.tag "
      "WHERE f.user=? AND NOT t.disabled ORDER BY t.name,t.id",
      {user});
  if (!rows) return rows.error();
  return ReadTags(*rows);
}

util::Result<bool> IsFavorite(std::string_view user, std::string_view tag) {
  auto tx = Begin();
  if (!tx) return tx.error();
  auto rows = tx->Query("SELECT 1 FROM `favorite_tag` WHERE user=? AND tag=?", {user, tag});
  if (!rows) return rows.error();
  const bool found = rows->Next();
  if (rows->Err()) return *rows->Err();
  return found;
}

util::Result<FavoriteOutcome> SetFavorite(std::string_view user, std::string_view tag, bool favorite) {
  auto tx = Begin();
  if (!tx) return tx.error();
  if (!favorite) {
    // Removing a mark that is not there counts as success, and the tag itself is not looked up, so
    // a disabled one can still be unmarked.
    auto removed = tx->Exec("DELETE FROM `favorite_tag` WHERE user=? AND tag=?", {user, tag});
    if (!removed) return removed.error();
  } else {
    // The count under a lock on the user's rows, so that two marks at once cannot pass
    // the limit together.
    std::int64_t count = 0;
    {
      auto rows = tx->Query("SELECT COUNT(*) FROM `favorite_tag` WHERE user=? FOR UPDATE", {user});
      if (!rows) return rows.error();
      if (rows->Next()) {
        if (auto error = rows->Scan(count)) return *error;
      }
      if (rows->Err()) return *rows->Err();
    }
    // The SELECT yields a row only for an enabled tag and a count below the limit, and IGNORE
    // skips a mark that already exists. Zero added rows can thus mean several things, which the
    // queries below tell apart.
    auto added = tx->Exec(
        "INSERT IGNORE INTO `favorite_tag` (user,tag,added) SELECT ?,id,? FROM `tag` WHERE id=? AND NOT "
        "disabled "
        "AND ?<?",
        {user, NowMicroseconds(), tag, count, static_cast<std::int64_t>(kMaxFavoriteTags)});
    if (!added) return added.error();
    if (*added == 0) {
      auto exists = tx->Query("SELECT 1 FROM `tag` WHERE id=? AND NOT disabled", {tag});
      if (!exists) return exists.error();
      const bool found = exists->Next();
      if (exists->Err()) return *exists->Err();
      exists->Close();
      if (!found) return FavoriteOutcome::kNoSuchTag;
      // Either marked already, or at the limit.
      auto marked = tx->Query("SELECT 1 FROM `favorite_tag` WHERE user=? AND tag=?", {user, tag});
      if (!marked) return marked.error();
      const bool already = marked->Next();
      if (marked->Err()) return *marked->Err();
      // A repeated mark falls through to kDone, even for a user already at the limit.
      if (!already) return FavoriteOutcome::kTooMany;
    }
  }
  // Lists of favourites are kept with the pages: the change marker tells every instance.
  auto marked = tx->Exec("UPDATE `page_state` SET version=version+1 WHERE id=1");
  if (!marked) return marked.error();
  if (auto error = tx->Commit()) return *error;
  // Comes after the commit, so a failed change is never announced.
  NotePagesChanged();
  return FavoriteOutcome::kDone;
}

}  // namespace model
