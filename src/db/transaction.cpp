/*
 * Runs statements on one leased connection until the transaction ends. Holding lease_ is what
 * makes it active: End takes the lease away, after which Exec, Query and Commit report an error
 * and Rollback does nothing. The destructor rolls back whatever was not ended before.
 */
#include "db/transaction.hpp"

#include <span>

#include "db/client.hpp"
#include "db/connection.hpp"
#include "db/run.hpp"

namespace db {
namespace {

util::Error Ended() { return util::MakeError("transaction: already ended"); }

}  // namespace

Transaction::~Transaction() { Rollback(); }

util::Result<std::uint64_t> Transaction::Exec(std::string_view statement, std::initializer_list<Arg> args) {
  if (!lease_) return Ended();
  return ExecOn(lease_->connection(), statement, std::span(args.begin(), args.size()));
}

util::Result<Rows> Transaction::Query(std::string_view statement, std::initializer_list<Arg> args) {
  return Query(statement, std::span(args.begin(), args.size()));
}

util::Result<Rows> Transaction::Query(std::string_view statement, std::span<const Arg> args) {
  if (!lease_) return Ended();
  auto source = QueryOn(lease_->connection(), statement, args);
  if (!source) return source.error();
  // These rows only borrow the connection, so closing them leaves the lease with the transaction.
  return Rows(lease_->connection(), std::move(source).value());
}

util::Status Transaction::Commit() {
  if (!lease_) return Ended();
  return End("COMMIT");
}

void Transaction::Rollback() {
  if (lease_) (void)End("ROLLBACK");
}

util::Status Transaction::End(std::string_view statement) {
  UseClientOnThisThread();
  // Emptied before the statement runs, so a failed COMMIT also ends the transaction. The local
  // lease returns the connection only after the steps below.
  Lease lease = std::move(*lease_);
  lease_.reset();
  Connection& connection = lease.connection();
  auto done = ExecOn(connection, statement, {});
  util::Status ended;
  if (!done) ended = done.error();
  if (!restore_.empty() && mysql_set_character_set(connection.handle(), restore_.c_str()) != 0) {
    (void)connection.Failure();
    // A successful COMMIT is still reported as such, since ended stays empty; only the connection
    // is given up.
    connection.MarkBroken();
  } else if (ended) {
    // A connection whose COMMIT or ROLLBACK failed may still hold the transaction open.
    connection.MarkBroken();
  }
  return ended;
}

}  // namespace db
