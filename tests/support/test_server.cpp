/*
 * Runs an http::Server on a thread of its own. The constructor binds port 0 and reads the port the
 * system picked before serving starts, so address() and url() hold as soon as the object exists.
 */
#include "support/test_server.hpp"

#include <stdexcept>

namespace testsupport {

TestServer::TestServer(http::Handler handler, http::ServerOptions options)
    : server_("127.0.0.1:0", std::move(handler), options) {
  if (auto failed = server_.Bind()) throw std::runtime_error("TestServer: " + failed->message);
  port_ = server_.Port();
  thread_ = std::thread([this] {
    result_ = server_.Serve();
    served_.set_value();
  });
}

TestServer::~TestServer() {
  // A test that checks how serving ended calls Stop() itself; here there is no one to tell.
  (void)Stop();
}

util::Status TestServer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    server_.Shutdown();
    // A thread can be joined only once; the join also makes result_, written by that thread,
    // readable here.
    thread_.join();
  }
  return result_;
}

bool TestServer::WaitForServeEnd(std::chrono::milliseconds limit) {
  return served_future_.wait_for(limit) == std::future_status::ready;
}

std::string TestServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string TestServer::url(std::string_view path) const {
  return "http://" + address() + std::string(path);
}

}  // namespace testsupport
