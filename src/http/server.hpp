#pragma once
// The HTTP/1.1 server: Asio reads connections asynchronously, so idle keep-alive
// connections cost no thread; each complete request runs its handler on an io thread,
// and the pool of io threads grows while handlers block (database, wiki), so that a
// blocked handler holds up no other connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "util/error.hpp"

namespace http {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// One answered request, for an access log. The views live only during the call.
struct AccessRecord {
  std::string_view remote;   // "ip:port" of the peer
  std::string_view method;   // as on the request line; empty when it was not read
  std::string_view target;
  int version = 11;
  const Headers* header = nullptr;  // the request's header fields, as far as they were read
  int status = 0;
  std::uint64_t body_bytes = 0;     // of the answer
  std::chrono::nanoseconds duration{};  // from the request's first byte to its answer's end
};
// Called on the connection's thread after each answer, also for requests refused
// before they reached the handler (400, 413, 417, 431, 501), and with status 408 and no
// bytes for a request that the read time-out cut off (which gets no answer).
using AccessLogger = std::function<void(const AccessRecord&)>;

struct ServerOptions {
  // Reading one whole request, from its first byte (from accept for the first request).
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5);
  // From the end of reading a request to the end of writing its response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // Between requests on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  std::size_t max_header_bytes = 1 << 20;      // beyond: 431
  std::size_t max_body_bytes = 10 << 20;       // beyond: 413
  // The largest body that a request for `path` (percent-decoded, in the request's own
  // letter case) may carry, asked once its header is read; max_body_bytes caps it. A
  // request that announces a longer body is refused with 413 before any of it is read,
  // and a chunked one is cut off with 413 where it grows beyond. Empty: max_body_bytes
  // for every path.
  std::function<std::size_t(std::string_view path)> body_limit;
  AccessLogger access_log;                     // none when empty
};

class Server {
 public:
  // `address` is "host:port"; an empty host means all interfaces, port 0 lets the
  // system choose.
  Server(std::string address, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds the address and starts listening; does not serve yet.
  util::Status Bind();
  // The bound port (after a successful Bind).
  std::uint16_t Port() const;
  // Serves on the server's own threads until the listener fails or Shutdown is called,
  // blocking the calling thread meanwhile; returns the error that ended serving.
  util::Status Serve();
  // Bind then Serve.
  util::Status ListenAndServe();
  // Stops serving from any thread; Serve then returns the error "http: Server closed".
  void Shutdown();
  // A graceful stop, from any thread: stops accepting (new connections are refused),
  // closes idle keep-alive connections and every other one once its current response
  // is complete. Serve returns "http: Server closed" when no connection is left, or when
  // `limit` has passed, after cutting off the connections still open.
  void Drain(std::chrono::nanoseconds limit);
  // The connections that a Drain cut off at its limit.
  std::size_t CutOff() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
