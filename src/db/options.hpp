#pragma once
// Where and as whom the database handle connects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace db {

struct Options {
  std::string username;
  std::string password;
  std::string database;  // selected on every new connection; empty selects none
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::size_t max_idle = 2;  // idle connections kept for reuse
  // Prepared statements each connection keeps for reuse, by statement text. 0 keeps none:
  // every statement is prepared, executed and closed again.
  std::size_t max_statements = 0;
  // Time limits of every connection, in whole seconds (the client library's unit): for
  // connecting (the handshake included), and for each read and each write of an
  // operation. A server that stops answering fails the operation after at most this
  // long, instead of holding its caller for as long as the stall lasts. 0 sets no limit.
  unsigned connect_timeout = 3;
  unsigned read_timeout = 3;
  unsigned write_timeout = 3;
  // Connections open at once, in use and idle together; 0 leaves them uncapped. An
  // operation that finds the cap reached waits up to open_wait for a connection to come
  // back or close, then fails.
  std::size_t max_open = 64;
  std::chrono::milliseconds open_wait{1000};
};

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// Parses "host:port" (an IPv6 host in brackets: "[::1]:3306"). The port must be a
// decimal number from 1 to 65535 and the host must not be empty.
util::Result<Address> ParseAddress(std::string_view text);

}  // namespace db
