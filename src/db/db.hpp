#pragma once
// The database handle: a pool of MariaDB/MySQL connections that any number of threads
// use at once.
//
//   auto handle = db::Open(options);               // connects to nothing yet
//   auto changed = (*handle)->Exec("UPDATE `tag` SET name=? WHERE id=?", {name, id});
//   auto rows = (*handle)->Query("SELECT id,role FROM `user` WHERE id=?", {username});
//   while (rows->Next()) { std::string id, role; rows->Scan(id, role); }
//
// A statement with arguments runs as a server-side prepared statement: the values travel
// apart from the statement text, bound one per "?", and the statement is closed again
// after its use (a query's when its result set is closed). With Options::max_statements
// above 0, each connection instead keeps up to that many statements, by text, and runs
// them again when the same text comes back, so a repeated query costs one round trip. A
// statement without arguments is sent as it is. Errors carry the client library's message unchanged.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "db/arg.hpp"
#include "db/options.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "util/error.hpp"

namespace db {

class DB {
 public:
  explicit DB(Options options);

  // Runs a statement and gives the number of rows the server reports as changed (rows
  // matched but left as they were do not count). A result set it yields is discarded.
  util::Result<std::uint64_t> Exec(std::string_view statement, std::initializer_list<Arg> args = {});

  // Runs a query; its result set keeps one connection until it is closed.
  util::Result<Rows> Query(std::string_view statement, std::initializer_list<Arg> args = {});

  // Starts a transaction on a connection of its own, which it holds until it ends (see
  // db/transaction.hpp). Its statements exchange text as utf8mb4.
  util::Result<Transaction> Begin();

  PoolStats Stats() const;

 private:
  std::shared_ptr<Pool> pool_;
};

// Makes a handle for the given settings. It connects to nothing: a wrong password or an
// unreachable server is the error of the first operation that needs a connection.
util::Result<std::shared_ptr<DB>> Open(const Options& options);

}  // namespace db
