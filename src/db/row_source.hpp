#pragma once
// Internal to the database layer: the two ways rows arrive, from a prepared statement or
// from a plain query (one without arguments).
#include <mysql.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "util/error.hpp"

namespace db {

using Row = std::vector<std::optional<std::string>>;

class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual std::size_t ColumnCount() const = 0;
  // Reads the next row into `row`: true for a row, false at the end.
  virtual util::Result<bool> Fetch(Row& row) = 0;
};

// Rows of an executed prepared statement; closing the source releases the statement's
// results and gives the statement back to its connection.
class StatementRows final : public RowSource {
 public:
  static util::Result<std::unique_ptr<StatementRows>> Start(Statement statement);
  std::size_t ColumnCount() const override { return binds_.size(); }
  util::Result<bool> Fetch(Row& row) override;

 private:
  // Columns up to this many bytes land directly in the bound buffer; longer ones are
  // fetched again into a buffer of their size.
  static constexpr std::size_t kInlineBytes = 256;
  explicit StatementRows(Statement statement) : statement_(std::move(statement)) {}

  std::vector<MYSQL_BIND> binds_;
  std::vector<char> buffers_;
  std::vector<unsigned long> lengths_;
  std::unique_ptr<my_bool[]> nulls_;
  Statement statement_;  // last, so that its results are released before the buffers they were read into go
};

// Rows of a plain query, read from the server as they are asked for.
class TextRows final : public RowSource {
 public:
  // `result` may be null for a statement that produced no result set.
  TextRows(Connection& connection, MYSQL_RES* result);
  std::size_t ColumnCount() const override;
  util::Result<bool> Fetch(Row& row) override;

 private:
  struct Freer {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
  };
  Connection* connection_;
  std::unique_ptr<MYSQL_RES, Freer> result_;
};

}  // namespace db
