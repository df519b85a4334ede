/*
 * Sends a statement on a leased connection and turns the server's reply into a row count or a
 * Rows. Exec and Query share Run, which returns with the reply still pending on the connection.
 * Exec uses the reply up before its lease ends, while Query moves the lease and the reply together
 * into Rows.
 */
#include "db/db.hpp"

#include <optional>
#include <span>
#include <utility>

#include "db/connection.hpp"
#include "db/row_source.hpp"
#include "db/statement.hpp"

namespace db {

namespace {

// A statement sent on a connection of its own: without arguments as a plain query, with
// them as a prepared statement, which then stays open in `prepared` for its results.
struct Running {
  // Declared before the statement so that it is destroyed after it: the statement still needs the
  // connection while it is released.
  Lease lease;
  std::optional<Statement> prepared;
};

util::Result<Running> Run(Pool& pool, std::string_view statement, std::initializer_list<Arg> args) {
  auto lease = pool.Acquire();
  if (!lease) return lease.error();
  Running running{std::move(lease).value(), std::nullopt};
  Connection& connection = running.lease.connection();
  if (args.size() == 0) {
    if (mysql_real_query(connection.handle(), statement.data(), statement.size()) != 0) {
      return connection.Failure();
    }
    return running;
  }
  // Declared after `running`, so a statement whose Execute fails is dropped before the connection
  // goes back.
  auto prepared = Statement::Prepare(connection, statement);
  if (!prepared) return prepared.error();
  if (auto error = prepared->Execute(std::span(args.begin(), args.size()))) return *error;
  running.prepared.emplace(std::move(prepared).value());
  return running;
}

}  // namespace

DB::DB(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}

util::Result<std::uint64_t> DB::Exec(std::string_view statement, std::initializer_list<Arg> args) {
  auto running = Run(*pool_, statement, args);
  if (!running) return running.error();
  if (running->prepared) return running->prepared->AffectedRows();

  Connection& connection = running->lease.connection();
  MYSQL* mysql = connection.handle();
  // Takes the whole result set off the connection, which accepts no new command while rows are
  // pending.
  if (MYSQL_RES* result = mysql_store_result(mysql)) {
    mysql_free_result(result);
    return std::uint64_t{0};
  }
  // A null result with columns announced is a failed read; without columns, as after an UPDATE, it
  // is normal.
  if (mysql_field_count(mysql) != 0) return connection.Failure();
  return static_cast<std::uint64_t>(mysql_affected_rows(mysql));
}

util::Result<Rows> DB::Query(std::string_view statement, std::initializer_list<Arg> args) {
  auto running = Run(*pool_, statement, args);
  if (!running) return running.error();
  if (running->prepared) {
    auto source = StatementRows::Start(std::move(*running->prepared));
    if (!source) return source.error();
    return Rows(std::move(running->lease), std::move(source).value());
  }

  Connection& connection = running->lease.connection();
  MYSQL_RES* result = mysql_use_result(connection.handle());
  if (result == nullptr && mysql_field_count(connection.handle()) != 0) return connection.Failure();
  // TextRows keeps a pointer to the connection, which stays valid because moving the lease does
  // not move the connection itself.
  auto source = std::make_unique<TextRows>(connection, result);
  return Rows(std::move(running->lease), std::move(source));
}

PoolStats DB::Stats() const { return pool_->Stats(); }

util::Result<std::shared_ptr<DB>> Open(const Options& options) { return std::make_shared<DB>(options); }

}  // namespace db
