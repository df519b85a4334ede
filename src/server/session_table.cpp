/*
 * Keeps sessions in the `session` table, running one SQL statement per call with the values bound
 * to placeholders. The methods that take an ID hash it first, so rows are found and written by
 * digest, and times pass through Micros on the way in and FromMicros on the way out. Errors go
 * back to the caller as values.
 */
#include "server/session_table.hpp"

#include "db/db.hpp"
#include "util/sha256.hpp"

namespace server {
namespace {

using router::auth::Clock;

constexpr std::string_view kSelect = "SELECT `user`,`time` FROM `session` WHERE digest=?";
constexpr std::string_view kInsert = "INSERT INTO `session` (digest,`user`,`time`) VALUES (?,?,?)";
// The guard on `time` lets a touch only move the time forward: one that arrives late with an older
// time matches no row.
constexpr std::string_view kTouch = "UPDATE `session` SET `time`=? WHERE digest=? AND `time`<?";
constexpr std::string_view kDelete = "DELETE FROM `session` WHERE digest=?";
constexpr std::string_view kDeleteExpired = "DELETE FROM `session` WHERE `time`<? LIMIT ?";

// The table keeps times as microseconds since 1970 (UTC).
std::int64_t Micros(Clock::time_point time) {
  // Whatever is finer than a microsecond is cut off, so a time read back can differ slightly from
  // the one stored.
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

Clock::time_point FromMicros(std::int64_t micros) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
}

}  // namespace

util::Result<std::optional<SessionTable::Row>> SessionTable::Load(std::string_view id) {
  const std::string digest = util::Sha256Hex(id);
  auto rows = db_->Query(kSelect, {digest});
  if (!rows.ok()) return rows.error();
  // Next gives false both at the end of the rows and on a failure; Err tells them apart. An
  // unknown ID is no error but an empty optional.
  if (!rows->Next()) {
    if (rows->Err()) return *rows->Err();
    return std::optional<Row>();
  }
  Row row;
  std::int64_t micros = 0;
  if (auto error = rows->Scan(row.UserID, micros)) return *error;
  row.Time = FromMicros(micros);
  return std::optional<Row>(std::move(row));
}

util::Status SessionTable::Insert(std::string_view id, const Row& row) {
  const std::string digest = util::Sha256Hex(id);
  auto inserted = db_->Exec(kInsert, {digest, row.UserID, Micros(row.Time)});
  if (!inserted.ok()) return inserted.error();
  return {};
}

util::Status SessionTable::Touch(std::string_view id, Clock::time_point time) {
  const std::string digest = util::Sha256Hex(id);
  const std::int64_t micros = Micros(time);
  // The same value is bound twice, as the new time and as the guard's bound. A touch that changes
  // no row still succeeds.
  auto updated = db_->Exec(kTouch, {micros, digest, micros});
  if (!updated.ok()) return updated.error();
  return {};
}

util::Status SessionTable::Delete(std::string_view id) {
  const std::string digest = util::Sha256Hex(id);
  auto deleted = db_->Exec(kDelete, {digest});
  if (!deleted.ok()) return deleted.error();
  return {};
}

util::Result<std::uint64_t> SessionTable::DeleteExpired(Clock::time_point before, std::size_t limit) {
  return db_->Exec(kDeleteExpired, {Micros(before), static_cast<std::uint64_t>(limit)});
}

}  // namespace server
