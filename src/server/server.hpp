#pragma once
// The one server instance and the server core's start-up step.
#include <memory>
#include <string>
#include <vector>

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

// What `quillnest --check` found of the configuration: the file read, what it sets up,
// and settings that start-up accepts but that will not work as meant.
struct ConfigCheck {
  std::string path;
  std::vector<std::string> found;
  std::vector<std::string> warnings;
};

// Loads the configuration into Main.Config as init does and checks every setting that
// init would refuse, without opening what start-up opens (the database handle, the
// access log file, the session stores): the first problem is the error, with the message
// init would log after "server.init: ".
util::Result<ConfigCheck> CheckConfig();

// The address of the client that sent `req`: the peer's, or, when the peer is one of
// the configured log.trustedProxies, the one its X-Forwarded-For header names.
std::string ClientAddress(const http::Request& req);

}  // namespace server
