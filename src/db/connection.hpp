#pragma once
// Internal to the database layer: one client connection to the server.
#include <mysql.h>

#include <memory>

#include "db/options.hpp"
#include "util/error.hpp"

namespace db {

class Connection {
 public:
  // Connects, announcing utf8_general_ci in the handshake, then runs SET NAMES utf8.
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

  // For a connection that sat idle: true when the server has neither closed it nor sent
  // anything since, checked without a round trip. A server that went away or restarted
  // has closed the socket, so its old connections are dropped before anyone uses them.
  bool StillOpen() const;

 private:
  explicit Connection(MYSQL* mysql) : mysql_(mysql) {}
  void Note(unsigned error_number);

  MYSQL* mysql_;
  bool broken_ = false;
};

}  // namespace db
