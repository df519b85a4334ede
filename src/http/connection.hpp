#pragma once
// One client connection of the server: reads requests, runs the handler, writes the
// answers and closes. Everything it does runs on its strand. Each asynchronous step
// comes in a pair: DoX starts the operation, OnX takes its completion.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection_writer.hpp"
#include "http/io_lane.hpp"
#include "http/request.hpp"
#include "http/request_parser.hpp"
#include "http/server.hpp"
#include "http/socket_io.hpp"

namespace http {

class Connection;

// What a connection needs of the server that accepted it.
class ConnectionHost {
 public:
  virtual const Handler& handler() const = 0;
  virtual const ServerOptions& options() const = 0;
  // True once connections should end after their current response.
  virtual bool closing() const = 0;
  virtual const std::atomic<bool>& draining() const = 0;
  // Called once, when the connection has closed.
  virtual void Unregister(Connection* connection) = 0;

 protected:
  ~ConnectionHost() = default;
};

// A request's handler runs on the connection's strand, on the io thread that read the
// request, and writes to the socket itself with blocking-style calls bounded by the
// write deadline (socket_io.hpp); the next request is read only once the answer is
// complete. Timers shut the socket down rather than close it, so its descriptor stays
// valid until Close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using Clock = std::chrono::steady_clock;

  Connection(ConnectionHost& server, IoLane& lane, tcp::socket socket);

  void Start();

  tcp::socket::executor_type socket_executor() { return socket_.get_executor(); }

  // From any thread: ends the connection as soon as possible.
  void Stop();
  // From any thread, also while a handler of the connection runs: shuts the socket
  // down, so that the handler's writes fail and the client sees the end.
  void CutOff();
  // From any thread: ends the connection if it is waiting between requests; otherwise
  // it ends after its current response, since the server is closing.
  void StopIfIdle();

 private:
  struct Exchange {
    Request request;
    std::optional<ConnectionWriter> writer;
  };

  const ServerOptions& options() const { return server_.options(); }

  // Deadline: one timer serves every phase.
  void SetDeadline(Deadline deadline);
  void OnTimer(const error_code& ec);
  void Abort();

  // Reading.
  void DoReadIdle();
  void OnReadIdle(const error_code& ec, std::size_t n);
  void StartParser();
  void DoReadHeader();
  void ParseHead();
  void DoReadMoreHead();
  void OnReadMoreHead(const error_code& ec, std::size_t n);
  void MendVersion();
  void OnHeader(const error_code& ec);
  void DoWriteContinue();
  void OnWriteContinue(const error_code& ec);
  void DoReadBody();
  void OnReadBody(const error_code& ec);
  void OnReadError(const error_code& ec);

  // Handling.
  void Dispatch();
  void RunHandler();
  void OnResponseDone(bool keep_alive);
  void LogAccess(std::string_view method, const Request& request, int status, std::uint64_t body_bytes);
  // One line (through the flood guard) for a handler that ran past the write deadline.
  void LogOverrun(Deadline write_deadline);
  void DoWriteError(int status, std::string_view reason, const Request* request = nullptr);
  void OnWriteError(const error_code& ec);

  // Closing.
  void CloseGracefully();
  void DoLinger();
  void OnLinger(const error_code& ec);
  void Close();

  ConnectionHost& server_;
  IoLane& lane_;
  tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Deadline deadline_ = kNoDeadline;
  bool timer_waiting_ = false;
  bool closed_ = false;
  bool idle_ = false;  // waiting for the first byte of a next request
  std::mutex fd_mutex_;  // guards live_fd_: CutOff runs on other threads
  int live_fd_ = -1;     // the socket's descriptor until Close
  boost::beast::flat_buffer buffer_;
  // The parser and the exchange live on the heap, and only while a request is read or
  // answered: an idle keep-alive connection holds neither.
  std::unique_ptr<RequestParser> parser_;
  std::size_t head_bytes_ = 0;       // of the request head, taken by the parser so far
  std::size_t version_scanned_ = 0;  // bytes searched for the end of the request line
  bool version_checked_ = false;
  std::unique_ptr<Exchange> exchange_;  // while a handler runs
  std::string remote_;
  std::string error_response_;
  Clock::time_point request_start_{};
  std::string request_method_;  // while a handler runs, when access is logged
};

}  // namespace http
