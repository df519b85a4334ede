#pragma once
// Sessions kept in the database's `session` table, so that they survive restarts and are
// shared by every instance of the program on that database. A session's ID is stored only
// as its SHA-256 digest: a copy of the table names no cookie.
#include <memory>

#include "router/auth/session.hpp"

namespace db {
class DB;
}

namespace server {

class SessionTable : public router::auth::SessionBackend {
 public:
  explicit SessionTable(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  util::Result<std::optional<Row>> Load(std::string_view id) override;
  util::Status Insert(std::string_view id, const Row& row) override;
  util::Status Touch(std::string_view id, router::auth::Clock::time_point time) override;
  util::Status Delete(std::string_view id) override;
  util::Result<std::uint64_t> DeleteExpired(router::auth::Clock::time_point before, std::size_t limit) override;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace server
