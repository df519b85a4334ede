#pragma once
// Internal to the database layer: one client connection to the server, with the prepared
// statements it keeps for reuse.
#include <mysql.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/options.hpp"
#include "util/error.hpp"
#include "util/string_hash.hpp"

namespace db {

class Connection {
 public:
  // Connects, announcing utf8mb4_general_ci in the handshake, then runs SET NAMES utf8mb4.
  static util::Result<std::unique_ptr<Connection>> Open(const Options& options);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  MYSQL* handle() const { return mysql_; }

  // The error of the last failed call on this connection, or on `statement` of it.
  // When the failure means the link to the server is lost, the connection is marked
  // broken so that it never goes back to the pool.
  util::Error Failure();
  util::Error Failure(MYSQL_STMT* statement);
  // Marks the connection broken when its last error says the link is lost.
  void NoteLastError();
  bool broken() const { return broken_; }
  // For a connection left in a state that its next user must not inherit.
  void MarkBroken() { broken_ = true; }
  // Whether statements stay prepared after their use.
  bool keeps_statements() const { return max_statements_ > 0; }

  // For a connection that sat idle: true when the server has neither closed it nor sent
  // anything since, checked without a round trip. A server that went away or restarted
  // has closed the socket, so its old connections are dropped before anyone uses them.
  bool StillOpen() const;

  // The server-side prepared statement for `sql` on this connection: the one kept from an
  // earlier use of the same text, or a new one, which is then kept. When the connection
  // already keeps its limit, the statement used longest ago is closed to make room. The
  // statement stays owned by the connection; its user releases its results when done.
  util::Result<MYSQL_STMT*> Prepared(std::string_view sql);
  // Closes a kept statement whose use failed, so that the next use of its text prepares
  // it afresh (a failure may have left it unfit, e.g. after the table changed shape).
  void Forget(MYSQL_STMT* statement);

 private:
  struct StatementCloser {
    void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
  };
  struct Kept {
    std::unique_ptr<MYSQL_STMT, StatementCloser> statement;
    std::uint64_t last_use = 0;
  };

  Connection(MYSQL* mysql, std::size_t max_statements) : mysql_(mysql), max_statements_(max_statements) {}
  void Note(unsigned error_number);

  MYSQL* mysql_;
  bool broken_ = false;
  const std::size_t max_statements_;
  std::unordered_map<std::string, Kept, util::StringHash, std::equal_to<>> statements_;  // by statement text
  std::uint64_t uses_ = 0;
};

}  // namespace db
