/*
 * Reads `tag` rows into StoredTag values and sets their disabled flag, all through
 * server::Main.DB. Each read picks one of two fixed statements, so the database itself filters out
 * disabled tags, and ScanTag decodes the rows. An error at any step is returned in place of the
 * tags gathered so far.
 */
#include "model/tag_table.hpp"

#include <algorithm>
#include <cstdint>

#include "db/db.hpp"
#include "model/header.hpp"
#include "server/server.hpp"

namespace model {
namespace {

constexpr std::string_view kListShown = "SELECT id,type,name,disabled FROM `tag` ORDER BY name,id";
constexpr std::string_view kListHidden =
    "SELECT id,type,name,disabled FROM `tag` WHERE disabled=false ORDER BY name,id";
constexpr std::string_view kFindShown = "SELECT id,type,name,disabled FROM `tag` WHERE id=?";
constexpr std::string_view kFindHidden =
    "SELECT id,type,name,disabled FROM `tag` WHERE id=? AND disabled=false";

// The targets of Scan follow the column order that all four SELECTs share, so a column changed in
// one place must change in all. Any flag value but 0 counts as disabled.
util::Result<StoredTag> ScanTag(const db::Rows& rows) {
  StoredTag stored;
  std::int64_t disabled = 0;
  if (auto error = rows.Scan(stored.tag.ID, stored.tag.Type, stored.tag.Name, disabled)) return *error;
  stored.Disabled = disabled != 0;
  return stored;
}

}  // namespace

util::Result<std::vector<StoredTag>> ListTags(DisabledTags disabled) {
  auto rows = server::Main.DB->Query(disabled == DisabledTags::kShown ? kListShown : kListHidden);
  if (!rows.ok()) return rows.error();
  std::vector<StoredTag> tags;
  while (rows->Next()) {
    auto stored = ScanTag(*rows);
    if (!stored.ok()) return stored.error();
    tags.push_back(std::move(stored).value());
  }
  // Next() also ends the loop when reading fails; without this check a list cut short would pass
  // for a complete one.
  if (rows->Err()) return *rows->Err();
  return tags;
}

util::Result<std::optional<StoredTag>> FindTag(std::string_view id, DisabledTags disabled) {
  auto rows = server::Main.DB->Query(disabled == DisabledTags::kShown ? kFindShown : kFindHidden, {id});
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) {
    if (rows->Err()) return *rows->Err();
    return std::optional<StoredTag>();
  }
  auto stored = ScanTag(*rows);
  if (!stored.ok()) return stored.error();
  return std::optional<StoredTag>(std::move(stored).value());
}

util::Status SetTagDisabled(std::string_view id, bool disabled) {
  auto changed = server::Main.DB->Exec("UPDATE `tag` SET disabled=? WHERE id=?", {disabled, id});
  if (!changed.ok()) return changed.error();
  return std::nullopt;
}

nlohmann::ordered_json ToAdminJSON(const StoredTag& stored) {
  nlohmann::ordered_json out = ToJSON(stored.tag);
  // ordered_json keeps insertion order, so this follows the fields from ToJSON.
  out["Disabled"] = stored.Disabled;
  return out;
}

}  // namespace model
