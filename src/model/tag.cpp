/*
 * Checks tags and writes them to the `tag` table through the shared database handle, which must be
 * set up first. Insert and Update validate before they touch the database, and values travel as
 * bound parameters. An empty status means success.
 */
#include "model/tag.hpp"

#include <algorithm>

#include "db/db.hpp"
#include "router/generate/id.hpp"
#include "server/server.hpp"

namespace model {

util::Status Tag::Validate() const {
  if (std::find(TagTypes.begin(), TagTypes.end(), Type) == TagTypes.end()) {
    return util::MakeError("invalid tag type");
  }
  if (Name.empty() || Name.size() > 64) return util::MakeError("invalid length");
  return std::nullopt;
}

util::Status Tag::Insert() {
  if (auto error = Validate()) return error;
  // The new ID stays in the object even if the insert fails, so a retry uses it again.
  if (ID.empty()) ID = router::generate::ID();
  auto result = server::Main.DB->Exec(
      "INSERT INTO `tag` (id,type,name,disabled) VALUES (?,?,?,false)", {ID, Type, Name});
  if (!result.ok()) return result.error();
  return std::nullopt;
}

util::Status Tag::Update() {
  if (auto error = Validate()) return error;
  auto result =
      server::Main.DB->Exec("UPDATE `tag` SET type=?,name=? WHERE id=?", {Type, Name, ID});
  if (!result.ok()) return result.error();
  return std::nullopt;
}

util::Status Tag::Delete() {
  auto affected = server::Main.DB->Exec("DELETE FROM `tag` WHERE id=? LIMIT 1", {ID});
  if (!affected.ok()) return affected.error();
  if (affected.value() == 0) return util::MakeError("tag not found");
  return std::nullopt;
}

}  // namespace model
