#pragma once
// Internal to the database layer: a server-side prepared statement, closed on destruction.
#include <mysql.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "db/arg.hpp"
#include "db/connection.hpp"
#include "util/error.hpp"

namespace db {

class Statement {
 public:
  static util::Result<Statement> Prepare(Connection& connection, std::string_view sql);

  // Sends the values for the placeholders, one per "?", and runs the statement.
  util::Status Execute(std::span<const Arg> args);
  // Rows the server reports as changed; 0 for a statement that changes none.
  std::uint64_t AffectedRows() const;

  MYSQL_STMT* handle() const { return statement_.get(); }
  Connection& connection() const { return *connection_; }

 private:
  struct Closer {
    void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
  };
  Statement(Connection& connection, MYSQL_STMT* statement) : connection_(&connection), statement_(statement) {}

  Connection* connection_;
  std::unique_ptr<MYSQL_STMT, Closer> statement_;
};

}  // namespace db
