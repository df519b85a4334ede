/*
 * Turns the client library's two result forms into Row values, with an empty optional for NULL.
 * StatementRows binds one set of buffers in Start and refills it on each Fetch, while TextRows
 * copies from the row the library hands it. Both report false at the end and an error on failure,
 * and a source without columns ends at once.
 */
#include "db/row_source.hpp"

#include <utility>

namespace db {

util::Result<std::unique_ptr<StatementRows>> StatementRows::Start(Statement statement) {
  MYSQL_STMT* handle = statement.handle();
  std::unique_ptr<StatementRows> rows(new StatementRows(std::move(statement)));
  const std::size_t columns = mysql_stmt_field_count(handle);
  if (columns == 0) return rows;

  rows->binds_.resize(columns);
  // One block serves all columns, 256 bytes each, so column 2 starts at byte 512. It must not be
  // resized once bound, because the binds hold pointers into it.
  rows->buffers_.resize(columns * kInlineBytes);
  rows->lengths_.resize(columns);
  rows->nulls_ = std::make_unique<my_bool[]>(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    MYSQL_BIND& bind = rows->binds_[i];
    // Every column is read as text; the client converts numbers and dates.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = rows->buffers_.data() + i * kInlineBytes;
    bind.buffer_length = kInlineBytes;
    // The client fills in the length and the NULL flag at each fetch.
    bind.length = &rows->lengths_[i];
    bind.is_null = &rows->nulls_[i];
  }
  if (mysql_stmt_bind_result(handle, rows->binds_.data()) != 0) {
    return rows->statement_.Failure();
  }
  return rows;
}

util::Result<bool> StatementRows::Fetch(Row& row) {
  MYSQL_STMT* handle = statement_.handle();
  if (binds_.empty()) return false;
  const int fetched = mysql_stmt_fetch(handle);
  if (fetched == MYSQL_NO_DATA) return false;
  // Truncation is no failure here: it means some column is longer than its slot, and the loop
  // below reads that one again.
  if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) return statement_.Failure();
  row.resize(binds_.size());
  for (std::size_t i = 0; i < binds_.size(); ++i) {
    if (nulls_[i]) {
      row[i].reset();
      continue;
    }
    // This is the column's full length even when its slot was too small: 256 bytes fit, 257 take
    // the second read.
    const unsigned long length = lengths_[i];
    if (length <= kInlineBytes) {
      row[i].emplace(buffers_.data() + i * kInlineBytes, length);
      continue;
    }
    std::string text(length, '\0');
    unsigned long copied = 0;
    my_bool is_null = 0;
    MYSQL_BIND whole{};
    whole.buffer_type = MYSQL_TYPE_STRING;
    whole.buffer = text.data();
    whole.buffer_length = length;
    whole.length = &copied;
    whole.is_null = &is_null;
    // Reads the column again from offset 0 of the current row, so it has to happen before the next
    // fetch.
    if (mysql_stmt_fetch_column(handle, &whole, static_cast<unsigned>(i), 0) != 0) {
      return statement_.Failure();
    }
    row[i] = std::move(text);
  }
  return true;
}

TextRows::TextRows(Connection& connection, MYSQL_RES* result) : connection_(&connection), result_(result) {}

std::size_t TextRows::ColumnCount() const { return result_ ? mysql_num_fields(result_.get()) : 0; }

util::Result<bool> TextRows::Fetch(Row& row) {
  if (!result_) return false;
  MYSQL_ROW fetched = mysql_fetch_row(result_.get());
  if (fetched == nullptr) {
    // A null row means either the end or a failure, and only the error number tells them apart.
    if (mysql_errno(connection_->handle()) != 0) return connection_->Failure();
    return false;
  }
  const unsigned long* lengths = mysql_fetch_lengths(result_.get());
  const std::size_t columns = ColumnCount();
  row.resize(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    if (fetched[i] == nullptr) {
      row[i].reset();
    } else {
      // The explicit length keeps zero bytes inside a value; an empty text arrives as a non-null
      // pointer with length 0.
      row[i].emplace(fetched[i], lengths[i]);
    }
  }
  return true;
}

}  // namespace db
