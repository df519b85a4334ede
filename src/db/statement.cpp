#include "db/statement.hpp"

#include <string>
#include <vector>

namespace db {

util::Result<Statement> Statement::Prepare(Connection& connection, std::string_view sql) {
  MYSQL_STMT* raw = mysql_stmt_init(connection.handle());
  if (raw == nullptr) return connection.Failure();
  Statement statement(connection, raw);
  if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) return connection.Failure(raw);
  return statement;
}

util::Status Statement::Execute(std::span<const Arg> args) {
  MYSQL_STMT* statement = handle();
  const unsigned long expected = mysql_stmt_param_count(statement);
  if (expected != args.size()) {
    return util::MakeError("statement expects " + std::to_string(expected) + " arguments, got " +
                           std::to_string(args.size()));
  }
  // A bound text with no buffer would be sent as NULL, so empty texts point here.
  static char empty_text[1] = {};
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
        bind.is_unsigned = arg.is_unsigned();
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) {
    return connection_->Failure(statement);
  }
  if (mysql_stmt_execute(statement) != 0) return connection_->Failure(statement);
  return std::nullopt;
}

std::uint64_t Statement::AffectedRows() const {
  const my_ulonglong affected = mysql_stmt_affected_rows(handle());
  return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

}  // namespace db
