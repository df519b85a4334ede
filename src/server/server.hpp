#pragma once
// The one server instance and the server core's start-up step.
#include <memory>

#include "http/server.hpp"
#include "router/router.hpp"
#include "server/config.hpp"

namespace db {
class DB;
}

namespace server {

class server {
 public:
  std::shared_ptr<db::DB> DB;          // the one connection pool
  http::Server* Listener = nullptr;    // never set: nothing reads it
  router::Router Router;               // the top-level routing table
  ::server::Config Config;             // all settings

  // Writes the start-up line and serves through Router until the listener fails;
  // a failure ends the process with exit status 1.
  void Start();
};

extern server Main;

// Loads the configuration into Main.Config and opens Main.DB; a failure writes
// "server.init: " and the message and ends the process with exit status 1.
void init();

// The address of the client that sent `req`: the peer's, or, when the peer is one of
// the configured log.trustedProxies, the one its X-Forwarded-For header names.
std::string ClientAddress(const http::Request& req);

}  // namespace server
