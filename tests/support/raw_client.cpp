#include "support/raw_client.hpp"

#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Runs the io_context until `done` or the time is up; on a time-out the pending
// operations are cancelled and allowed to finish. True when done in time.
bool RunUntil(net::io_context& io, tcp::socket& socket, const bool& done,
              RawClient::Duration timeout) {
  io.restart();
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < until) {
    io.run_one_until(until);
  }
  if (done) return true;
  error_code ignored;
  socket.cancel(ignored);
  io.restart();
  io.run();
  return false;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, std::string_view host) : socket_(io_) {
  error_code ec;
  auto address = net::ip::make_address(std::string(host), ec);
  if (ec) return;
  socket_.connect(tcp::endpoint(address, port), ec);
  connected_ = !ec;
}

RawClient::~RawClient() {
  error_code ignored;
  socket_.close(ignored);
}

bool RawClient::Send(std::string_view bytes) {
  if (!connected_) return false;
  error_code ec;
  net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

std::optional<RawResponse> RawClient::Read(bool head_request, Duration timeout) {
  if (!connected_) return std::nullopt;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64u << 20);
  parser.body_limit(boost::none);
  if (head_request) parser.skip(true);
  bool done = false;
  error_code result;
  bhttp::async_read(socket_, buffer_, parser, [&](const error_code& ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!RunUntil(io_, socket_, done, timeout) || result) return std::nullopt;

  RawResponse response;
  response.chunked = parser.chunked();
  auto message = parser.release();
  response.status = static_cast<int>(message.result_int());
  response.version = static_cast<int>(message.version());
  response.reason = std::string(message.reason());
  response.keep_alive = message.keep_alive();
  for (const auto& field : message) {
    response.headers.Add(field.name_string(), field.value());
  }
  response.body = std::move(message.body());
  return response;
}

std::optional<RawResponse> RawClient::RoundTrip(std::string_view request, bool head_request,
                                                Duration timeout) {
  if (!Send(request)) return std::nullopt;
  return Read(head_request, timeout);
}

std::string RawClient::ReadUntilClose(Duration timeout) {
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  if (!connected_) return out;
  bool done = false;
  char chunk[16384];
  std::function<void()> next = [&] {
    socket_.async_read_some(net::buffer(chunk), [&](const error_code& ec, std::size_t n) {
      out.append(chunk, n);
      if (ec) {
        done = true;
        return;
      }
      next();
    });
  };
  next();
  RunUntil(io_, socket_, done, timeout);
  return out;
}

bool RawClient::WaitForClose(Duration timeout) {
  if (!connected_) return true;
  bool done = false;
  bool closed = false;
  char chunk[16384];
  std::function<void()> next = [&] {
    socket_.async_read_some(net::buffer(chunk), [&](const error_code& ec, std::size_t) {
      if (ec) {
        closed = ec != net::error::operation_aborted;
        done = true;
        return;
      }
      next();
    });
  };
  next();
  RunUntil(io_, socket_, done, timeout);
  return closed;
}

void RawClient::ShutdownSend() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<RawResponse> Fetch(std::uint16_t port, std::string_view request, bool head_request) {
  RawClient client(port);
  return client.RoundTrip(request, head_request);
}

}  // namespace testsupport
