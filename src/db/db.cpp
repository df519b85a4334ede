#include "db/db.hpp"

#include <span>
#include <utility>

#include "db/connection.hpp"
#include "db/row_source.hpp"
#include "db/statement.hpp"

namespace db {

DB::DB(Options options) : pool_(std::make_shared<Pool>(std::move(options))) {}

util::Result<std::uint64_t> DB::Exec(std::string_view statement, std::initializer_list<Arg> args) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  Connection& connection = lease->connection();

  if (args.size() == 0) {
    MYSQL* mysql = connection.handle();
    if (mysql_real_query(mysql, statement.data(), statement.size()) != 0) return connection.Failure();
    if (MYSQL_RES* result = mysql_store_result(mysql)) {
      mysql_free_result(result);
      return std::uint64_t{0};
    }
    if (mysql_field_count(mysql) != 0) return connection.Failure();
    return static_cast<std::uint64_t>(mysql_affected_rows(mysql));
  }

  auto prepared = Statement::Prepare(connection, statement);
  if (!prepared) return prepared.error();
  if (auto error = prepared->Execute(std::span(args.begin(), args.size()))) return *error;
  return prepared->AffectedRows();
}

util::Result<Rows> DB::Query(std::string_view statement, std::initializer_list<Arg> args) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  Connection& connection = lease->connection();

  if (args.size() == 0) {
    MYSQL* mysql = connection.handle();
    if (mysql_real_query(mysql, statement.data(), statement.size()) != 0) return connection.Failure();
    MYSQL_RES* result = mysql_use_result(mysql);
    if (result == nullptr && mysql_field_count(mysql) != 0) return connection.Failure();
    auto source = std::make_unique<TextRows>(connection, result);
    return Rows(std::move(lease).value(), std::move(source));
  }

  auto prepared = Statement::Prepare(connection, statement);
  if (!prepared) return prepared.error();
  if (auto error = prepared->Execute(std::span(args.begin(), args.size()))) return *error;
  auto source = StatementRows::Start(std::move(prepared).value());
  if (!source) return source.error();
  return Rows(std::move(lease).value(), std::move(source).value());
}

PoolStats DB::Stats() const { return pool_->Stats(); }

util::Result<std::shared_ptr<DB>> Open(const Options& options) { return std::make_shared<DB>(options); }

}  // namespace db
