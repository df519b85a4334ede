#pragma once
// The server instance's settings and database handle, as tests change them, put back on
// the way out of a test however it ends: hold the guard as a fixture member or a local.
#include <memory>

#include "server/server.hpp"

namespace testsupport {

class MainGuard {
 public:
  MainGuard() : config_(server::Main.Config), db_(server::Main.DB) {}
  ~MainGuard() {
    server::Main.Config = config_;
    server::Main.DB = db_;
  }
  MainGuard(const MainGuard&) = delete;
  MainGuard& operator=(const MainGuard&) = delete;

 private:
  server::Config config_;
  std::shared_ptr<db::DB> db_;
};

}  // namespace testsupport
