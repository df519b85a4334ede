#pragma once
// Internal to the database layer: one use of a server-side prepared statement that its
// connection keeps. The use ends when the object goes: the statement's results are
// released (rows not read are read and dropped) and the statement stays prepared for the
// next use of the same text, or, when something failed during this use, it is closed so
// that the next use prepares it again.
#include <mysql.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "db/arg.hpp"
#include "db/connection.hpp"
#include "util/error.hpp"

namespace db {

class Statement {
 public:
  static util::Result<Statement> Prepare(Connection& connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Sends the values for the placeholders, one per "?", and runs the statement.
  util::Status Execute(std::span<const Arg> args);
  // Rows the server reports as changed; 0 for a statement that changes none.
  std::uint64_t AffectedRows() const;
  // The error of the last failed call on the statement; the statement is then not kept.
  util::Error Failure();

  MYSQL_STMT* handle() const { return statement_; }
  Connection& connection() const { return *connection_; }

 private:
  Statement(Connection& connection, MYSQL_STMT* statement) : connection_(&connection), statement_(statement) {}

  Connection* connection_;
  MYSQL_STMT* statement_;  // owned by the connection; null once moved from
  bool failed_ = false;
};

}  // namespace db
