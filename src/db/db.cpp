/*
 * Sends statements to the server and picks how each one travels: with arguments as a prepared
 * statement, without them as plain text. ExecOn and QueryOn work on a connection the caller
 * already holds, so transactions use them too. The DB methods lease that connection from the pool
 * first: Exec gives it back on return, while a successful Query or Begin passes the lease on to
 * the object it returns.
 */
#include "db/db.hpp"

#include <optional>
#include <span>
#include <utility>

#include "db/client.hpp"
#include "db/connection.hpp"
#include "db/row_source.hpp"
#include "db/run.hpp"
#include "db/statement.hpp"
#include "db/transaction.hpp"

namespace db {

util::Result<std::uint64_t> ExecOn(Connection& connection, std::string_view statement, std::span<const Arg> args) {
  if (!args.empty()) {
    auto prepared = Statement::Prepare(connection, statement);
    if (!prepared) return prepared.error();
    if (auto error = prepared->Execute(args)) return *error;
    return prepared->AffectedRows();
  }
  MYSQL* mysql = connection.handle();
  if (mysql_real_query(mysql, statement.data(), statement.size()) != 0) return connection.Failure();
  // Takes in the whole result set, because the connection accepts no further command while rows
  // are still waiting to be read.
  if (MYSQL_RES* result = mysql_store_result(mysql)) {
    mysql_free_result(result);
    return std::uint64_t{0};
  }
  // A null result means either no result set or a failed read, and the column count tells them
  // apart: an UPDATE has 0 columns and goes on to its row count, a SELECT has at least 1.
  if (mysql_field_count(mysql) != 0) return connection.Failure();
  return static_cast<std::uint64_t>(mysql_affected_rows(mysql));
}

util::Result<std::unique_ptr<RowSource>> QueryOn(Connection& connection, std::string_view statement,
                                                 std::span<const Arg> args) {
  if (!args.empty()) {
    auto prepared = Statement::Prepare(connection, statement);
    if (!prepared) return prepared.error();
    if (auto error = prepared->Execute(args)) return *error;
    auto source = StatementRows::Start(std::move(prepared).value());
    if (!source) return source.error();
    return std::unique_ptr<RowSource>(std::move(source).value());
  }
  if (mysql_real_query(connection.handle(), statement.data(), statement.size()) != 0) return connection.Failure();
  MYSQL_RES* result = mysql_use_result(connection.handle());
  if (result == nullptr && mysql_field_count(connection.handle()) != 0) return connection.Failure();
  return std::unique_ptr<RowSource>(std::make_unique<TextRows>(connection, result));
}

// A Lease shares ownership of the pool, so open rows or a running transaction can outlive this
// handle.
DB::DB(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}

util::Result<std::uint64_t> DB::Exec(std::string_view statement, std::initializer_list<Arg> args) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  return ExecOn(lease->connection(), statement, std::span(args.begin(), args.size()));
}

util::Result<Rows> DB::Query(std::string_view statement, std::initializer_list<Arg> args) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  auto source = QueryOn(lease->connection(), statement, std::span(args.begin(), args.size()));
  if (!source) return source.error();
  return Rows(std::move(lease).value(), std::move(source).value());
}

util::Result<Transaction> DB::Begin() {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  Connection& connection = lease->connection();
  UseClientOnThisThread();
  std::string restore;
  if (std::string_view(mysql_character_set_name(connection.handle())) != "utf8mb4") {
    // Saved before the switch, after which the handle reports utf8mb4. An empty name means there
    // is nothing to set back.
    restore = mysql_character_set_name(connection.handle());
    if (mysql_set_character_set(connection.handle(), "utf8mb4") != 0) {
      util::Error failure = connection.Failure();
      // Failure alone marks the connection broken only when the link is lost; here any error
      // leaves its character set in doubt.
      connection.MarkBroken();
      return failure;
    }
  }
  // From here on the transaction's own end sets the connection back.
  Transaction transaction(std::move(lease).value(), std::move(restore));
  // If this fails, the transaction's destructor still runs End, which restores the character set
  // and releases the lease.
  auto started = transaction.Exec("START TRANSACTION");
  if (!started) return started.error();
  return transaction;
}

PoolStats DB::Stats() const { return pool_->Stats(); }

util::Result<std::shared_ptr<DB>> Open(const Options& options) { return std::make_shared<DB>(options); }

}  // namespace db
