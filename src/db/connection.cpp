#include "db/connection.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "db/client.hpp"

namespace db {
namespace {

// Client-side errors (2000-2999) mean the conversation with the server can no longer be
// trusted; the server's own errors (syntax, duplicate key) leave the connection usable,
// except the two that say the server ended it.
bool LinkLost(unsigned error_number) {
  return (error_number >= CR_MIN_ERROR && error_number <= CR_MAX_ERROR) ||
         error_number == ER_CONNECTION_KILLED || error_number == ER_SERVER_SHUTDOWN;
}

// The client library connects without blocking, and when the connection is refused it
// reports the errno of that first step, EINPROGRESS: "Can't connect to server on
// '127.0.0.1' (115)". Such a failure gets a plain account of what happened ahead of the
// library's text: a refusal (or an unreachable host) comes back before the time limit,
// a server that does not answer at all takes the whole time limit.
util::Error ConnectFailure(const Options& options, unsigned error_number, std::string_view text,
                           std::chrono::steady_clock::duration took) {
  const bool unhelpful = (error_number == CR_CONN_HOST_ERROR || error_number == CR_CONNECTION_ERROR) &&
                         text.ends_with("(115)");
  if (!unhelpful) return util::MakeError(std::string(text));
  const std::string where = options.host + ":" + std::to_string(options.port);
  const bool timed_out =
      options.connect_timeout > 0 && took >= std::chrono::seconds(options.connect_timeout) - std::chrono::milliseconds(50);
  std::string account = timed_out ? "database: no answer from " + where + " within " +
                                        std::to_string(options.connect_timeout) + " s"
                                  : "database: the connection to " + where + " was refused or the host cannot be reached";
  return util::MakeError(account + ": " + std::string(text));
}

}  // namespace

util::Result<std::unique_ptr<Connection>> Connection::Open(const Options& options) {
  UseClientOnThisThread();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return util::MakeError("out of memory");
  std::unique_ptr<Connection> connection(new Connection(mysql, options.max_statements));

  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // "utf8mb4" is announced in the handshake as its default collation, utf8mb4_general_ci
  // (45). Not "utf8" (utf8mb3): a connection in it refuses every character beyond the
  // Basic Multilingual Plane ("Incorrect string value"), which a wiki user name may hold.
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (options.connect_timeout > 0) mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &options.connect_timeout);
  if (options.read_timeout > 0) mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &options.read_timeout);
  if (options.write_timeout > 0) mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &options.write_timeout);
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  const auto start = std::chrono::steady_clock::now();
  if (mysql_real_connect(mysql, options.host.c_str(), options.username.c_str(), options.password.c_str(),
                         database, options.port, nullptr, 0) == nullptr) {
    const unsigned error_number = mysql_errno(mysql);
    return ConnectFailure(options, error_number, connection->Failure().message,
                          std::chrono::steady_clock::now() - start);
  }
  constexpr std::string_view kSetNames = "SET NAMES utf8mb4";
  if (mysql_real_query(mysql, kSetNames.data(), kSetNames.size()) != 0) return connection->Failure();
  return connection;
}

Connection::~Connection() {
  UseClientOnThisThread();
  // Closing the connection first detaches its statements, so that freeing them sends
  // nothing: the server drops a connection's statements with it.
  mysql_close(mysql_);
  statements_.clear();
}

util::Error Connection::Failure() {
  Note(mysql_errno(mysql_));
  return util::MakeError(mysql_error(mysql_));
}

util::Error Connection::Failure(MYSQL_STMT* statement) {
  Note(mysql_stmt_errno(statement));
  return util::MakeError(mysql_stmt_error(statement));
}

void Connection::NoteLastError() { Note(mysql_errno(mysql_)); }

void Connection::Note(unsigned error_number) {
  if (LinkLost(error_number)) broken_ = true;
}

util::Result<MYSQL_STMT*> Connection::Prepared(std::string_view sql) {
  if (auto kept = statements_.find(sql); kept != statements_.end()) {
    kept->second.last_use = ++uses_;
    return kept->second.statement.get();
  }
  MYSQL_STMT* raw = mysql_stmt_init(mysql_);
  if (raw == nullptr) return Failure();
  std::unique_ptr<MYSQL_STMT, StatementCloser> statement(raw);
  if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) return Failure(raw);
  if (!statements_.empty() && statements_.size() >= std::max<std::size_t>(1, max_statements_)) {
    auto oldest = std::min_element(statements_.begin(), statements_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    statements_.erase(oldest);
  }
  statements_.emplace(std::string(sql), Kept{std::move(statement), ++uses_});
  return raw;
}

void Connection::Forget(MYSQL_STMT* statement) {
  auto kept = std::find_if(statements_.begin(), statements_.end(),
                           [statement](const auto& entry) { return entry.second.statement.get() == statement; });
  if (kept != statements_.end()) statements_.erase(kept);
}

bool Connection::StillOpen() const {
  const my_socket socket = mysql_get_socket(mysql_);
  if (socket == MARIADB_INVALID_SOCKET) return false;
  pollfd watch{};
  watch.fd = socket;
  watch.events = POLLIN;
  // An idle connection has nothing to read: readable means end of stream or a farewell
  // packet from a server that is shutting down.
  return poll(&watch, 1, 0) == 0;
}

}  // namespace db
