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
// statements exchange text as utf8mb4, all of Unicode: a text with characters beyond
// three bytes (emoji) travels to and from utf8mb4 columns unchanged. A connection that
// speaks another character set (utf8, three bytes a character at most) is switched for
// the transaction and speaks its own again before it goes back to the pool.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/arg.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "util/error.hpp"

namespace db {

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : lease_(std::move(other.lease_)), restore_(std::move(other.restore_)) {
    other.lease_.reset();
  }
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
  Transaction(Lease lease, std::string restore) : lease_(std::move(lease)), restore_(std::move(restore)) {}
  // Ends the transaction with `statement` (COMMIT or ROLLBACK) and gives the connection
  // back in its own character set; one that cannot be set back is not reused.
  util::Status End(std::string_view statement);

  std::optional<Lease> lease_;  // empty once the transaction is over
  std::string restore_;         // the connection's own character set, when it was switched
};

}  // namespace db
