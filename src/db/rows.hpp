#pragma once
// The result set of a query. It holds the query's connection (and its prepared
// statement) until it is closed: by Close(), by reading past the last row, or when the
// object is destroyed, whichever comes first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace db {

// Where a result set's rows come from; internal to the database layer.
class RowSource;
class Connection;

class Rows {
 public:
  Rows(Lease lease, std::unique_ptr<RowSource> source);
  // Rows on a connection that the caller holds (a transaction's), which must outlive them.
  Rows(Connection& connection, std::unique_ptr<RowSource> source);
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Advances to the next row; false at the end or on a failure (see Err), after which the
  // result set is closed.
  bool Next();

  // Copies the current row's columns, in order, into the destinations: one per column.
  // A std::string takes the column's text; a NULL column fails for it (use a
  // std::optional<std::string>, which a NULL leaves empty). A std::int64_t takes a column
  // that reads as a decimal integer. On a failure the destinations before the failing
  // column have been written and the rest are untouched.
  template <class... Destination>
  util::Status Scan(Destination&... destination) const {
    if (auto error = CheckScan(sizeof...(Destination))) return error;
    std::size_t index = 0;
    util::Status status;
    (void)((status = ScanColumn(index++, destination), !status.has_value()) && ...);
    return status;
  }

  // The failure that ended Next early, if any.
  const util::Status& Err() const;
  // Closes the result set and gives back its connection; further calls do nothing.
  void Close();
  // The number of columns while the result set is open; 0 once it is closed.
  std::size_t ColumnCount() const;

 private:
  struct State;

  util::Status CheckScan(std::size_t destinations) const;
  util::Status ScanColumn(std::size_t index, std::string& destination) const;
  util::Status ScanColumn(std::size_t index, std::optional<std::string>& destination) const;
  util::Status ScanColumn(std::size_t index, std::int64_t& destination) const;

  std::unique_ptr<State> state_;
};

}  // namespace db
