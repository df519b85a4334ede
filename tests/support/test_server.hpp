#pragma once
// A real HTTP server on 127.0.0.1 for tests: binds a free port, serves on a background
// thread, and shuts down when the object goes.
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.hpp"
#include "util/error.hpp"

namespace testsupport {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  http::Server& server() { return server_; }

  // Stops serving and returns what Serve returned ("http: Server closed" normally).
  util::Status Stop();
  // True when Serve has returned (after a Drain, say) within `limit`.
  bool WaitForServeEnd(std::chrono::milliseconds limit);

 private:
  http::Server server_;
  std::uint16_t port_ = 0;
  std::promise<void> served_;
  std::future<void> served_future_ = served_.get_future();
  std::thread thread_;
  util::Status result_;
  bool stopped_ = false;
};

}  // namespace testsupport
