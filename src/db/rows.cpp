/*
 * Walks through a query's result set and converts its columns. Next fetches into the single row
 * held in State, and the scan methods read that row until the following Next or Close. The end of
 * the rows, a failure, an assignment and destruction all go through Close, which lets go of the
 * source before the lease. State itself survives closing, so Err can still report what ended the
 * rows.
 */
#include "db/rows.hpp"

#include <charconv>
#include <utility>

#include "db/client.hpp"
#include "db/connection.hpp"
#include "db/row_source.hpp"

namespace db {

struct Rows::State {
  std::optional<Lease> lease;       // empty for rows on a borrowed connection
  Connection* connection = nullptr;  // null once closed
  std::unique_ptr<RowSource> source;
  Row row;
  bool on_row = false;
  util::Status error;
};

// The connection is looked up through the stored lease, since the parameter has been emptied by
// the move.
Rows::Rows(Lease lease, std::unique_ptr<RowSource> source) : state_(std::make_unique<State>()) {
  state_->lease.emplace(std::move(lease));
  state_->connection = &state_->lease->connection();
  state_->source = std::move(source);
}

Rows::Rows(Connection& connection, std::unique_ptr<RowSource> source) : state_(std::make_unique<State>()) {
  state_->connection = &connection;
  state_->source = std::move(source);
}

// Leaves the other object without a State, which is why the methods test state_ first.
Rows::Rows(Rows&& other) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Replacing the State directly would return the old connection without noting an error from
    // releasing its source.
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  if (!state_ || !state_->source) return false;
  UseClientOnThisThread();
  auto fetched = state_->source->Fetch(state_->row);
  // Stored before Close, which drops the source but keeps the error.
  if (!fetched) state_->error = fetched.error();
  state_->on_row = fetched.ok() && fetched.value();
  if (!state_->on_row) Close();
  return state_->on_row;
}

void Rows::Close() {
  if (!state_ || state_->connection == nullptr) return;
  UseClientOnThisThread();
  state_->on_row = false;
  // Closing the statement or result reads any rows still on their way; a failure there
  // leaves the connection unfit for reuse.
  state_->source.reset();
  // Must sit between the two resets: the source's release may cause the error, and the pool must
  // see the broken mark when the lease returns the connection. Borrowed rows have no lease, so
  // their connection stays with its holder.
  state_->connection->NoteLastError();
  state_->connection = nullptr;
  state_->lease.reset();
}

const util::Status& Rows::Err() const {
  static const util::Status kNone;
  return state_ ? state_->error : kNone;
}

std::size_t Rows::ColumnCount() const {
  return state_ && state_->source ? state_->source->ColumnCount() : 0;
}

util::Status Rows::CheckScan(std::size_t destinations) const {
  if (!state_ || !state_->on_row) return util::MakeError("scan: no current row");
  // Checked before any column is written, so ScanColumn can index the row without a range check.
  if (destinations != state_->row.size()) {
    return util::MakeError("scan: the row has " + std::to_string(state_->row.size()) + " columns, not " +
                           std::to_string(destinations));
  }
  return std::nullopt;
}

util::Status Rows::ScanColumn(std::size_t index, std::string& destination) const {
  const auto& column = state_->row[index];
  if (!column) return util::MakeError("scan: column " + std::to_string(index) + " is NULL");
  destination = *column;
  return std::nullopt;
}

util::Status Rows::ScanColumn(std::size_t index, std::optional<std::string>& destination) const {
  destination = state_->row[index];
  return std::nullopt;
}

util::Status Rows::ScanColumn(std::size_t index, std::int64_t& destination) const {
  const auto& column = state_->row[index];
  if (!column) return util::MakeError("scan: column " + std::to_string(index) + " is NULL");
  std::int64_t value = 0;
  const char* end = column->data() + column->size();
  const auto [stop, error] = std::from_chars(column->data(), end, value);
  // The whole text must be one number that fits: "-7" passes, "12.5" stops at the point and fails,
  // and 9223372036854775808 is out of range. The destination changes only on success.
  if (error != std::errc() || stop != end || column->empty()) {
    return util::MakeError("scan: column " + std::to_string(index) + " is not an integer");
  }
  destination = value;
  return std::nullopt;
}

}  // namespace db
