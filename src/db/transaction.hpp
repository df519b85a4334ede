#pragma once
// One transaction on a connection of its own (db::DB::Begin):
//
//   auto tx = handle->Begin();
//   if (!tx) return tx.error();
//   auto changed = tx->Exec("UPDATE `page` SET current=? WHERE id=? AND current=?", {next, id, base});
//   ...
//   if (auto error = tx->Commit()) return error;
//
// Whatever was not committed is rolled back when the object goes, on every way out. Its
// statements exchange text as utf8mb4, all of Unicode, as every connection does; the
// transaction sets it once more in case a connection was made to speak otherwise.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "db/arg.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "util/error.hpp"

namespace db {

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : lease_(std::move(other.lease_)) { other.lease_.reset(); }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // As DB::Exec and DB::Query, within the transaction. A result set holds the connection
  // until it is closed: close it (or read it to its end) before the next statement.
  util::Result<std::uint64_t> Exec(std::string_view statement, std::initializer_list<Arg> args = {});
  util::Result<Rows> Query(std::string_view statement, std::initializer_list<Arg> args = {});
  // The same with as many arguments as the caller has, for statements made to fit them.
  util::Result<Rows> Query(std::string_view statement, std::span<const Arg> args);

  // Makes the changes lasting. On a failure, and after either call, the transaction is
  // over: later statements fail with "transaction: already ended".
  util::Status Commit();
  // Drops the changes; the destructor does this for a transaction that is still open.
  void Rollback();

 private:
  friend class DB;
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  // Ends the transaction with `statement` (COMMIT or ROLLBACK) and gives the connection
  // back, speaking utf8mb4; one that cannot be set is not reused.
  util::Status End(std::string_view statement);

  std::optional<Lease> lease_;  // empty once the transaction is over
};

}  // namespace db
