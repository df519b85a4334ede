/*
 * Runs one prepared statement with bound arguments and decides afterwards whether it stays
 * prepared. The handle belongs to the Connection; a Statement borrows it from Prepare until
 * destruction, so it must go before the connection is returned. Failures reported through Failure
 * set failed_, which makes the destructor have the connection close the handle instead of keeping
 * it.
 */
#include "db/statement.hpp"

#include <string>
#include <utility>
#include <vector>

namespace db {

util::Result<Statement> Statement::Prepare(Connection& connection, std::string_view sql) {
  auto prepared = connection.Prepared(sql);
  if (!prepared) return prepared.error();
  return Statement(connection, prepared.value());
}

// The source loses its handle, so the results are released only once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)), failed_(other.failed_) {}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  // Reads what is left of the result set, without a round trip of its own.
  if (!failed_ && mysql_stmt_free_result(statement_) != 0) (void)Failure();
  // Comes after the release above, which can itself set failed_. With max_statements at 0, the
  // statement is closed here after each use.
  if (failed_ || !connection_->keeps_statements()) connection_->Forget(statement_);
}

util::Error Statement::Failure() {
  failed_ = true;
  return connection_->Failure(statement_);
}

util::Status Statement::Execute(std::span<const Arg> args) {
  MYSQL_STMT* statement = handle();
  const unsigned long expected = mysql_stmt_param_count(statement);
  // The bind call takes no count and would read past a shorter array. A mismatch leaves failed_
  // unset, since the statement itself is still usable.
  if (expected != args.size()) {
    return util::MakeError("statement expects " + std::to_string(expected) + " arguments, got " +
                           std::to_string(args.size()));
  }
  // A bound text with no buffer would be sent as NULL, so empty texts point here.
  static char empty_text[1] = {};
  // Both arrays get their final size now, as the binds point into `lengths`, and must last until
  // the execute call has read them.
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    const Arg& arg = args[i];
    switch (arg.kind()) {
      case Arg::Kind::kNull:
        bind.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Arg::Kind::kText:
        lengths[i] = arg.text().size();
        bind.buffer_type = MYSQL_TYPE_STRING;
        // The client only reads parameter buffers.
        bind.buffer = arg.text().empty() ? empty_text : const_cast<char*>(arg.text().data());
        bind.buffer_length = lengths[i];
        bind.length = &lengths[i];
        break;
      case Arg::Kind::kInteger:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = const_cast<std::uint64_t*>(&arg.integer());
        // Decides how the same 64 bits are read: all ones is 18446744073709551615 if unsigned,
        // otherwise -1.
        bind.is_unsigned = arg.is_unsigned();
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) {
    return Failure();
  }
  if (mysql_stmt_execute(statement) != 0) return Failure();
  return std::nullopt;
}

std::uint64_t Statement::AffectedRows() const {
  const my_ulonglong affected = mysql_stmt_affected_rows(handle());
  // The library gives -1 when there is no count, as for a SELECT whose rows are unread; that
  // becomes 0, matching what Exec gives for a plain query's result set.
  return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

}  // namespace db
