/*
 * Sends given bytes over one TCP connection and parses HTTP responses from what returns.
 * ReadSome() appends arriving bytes to buffer_, and Read() consumes only what one response takes,
 * leaving the start of the next for a later call. A failed connection throws nothing: connected_
 * stays false, and Send() and Read() then fail at once. The reading methods fix their deadline on
 * entry, so a time limit covers the whole call, however many pieces the bytes come in.
 */
#include "support/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Reads are plain poll(2) and recv(2) on a blocking socket, so a connection that has
// reached its end reports it again on every later read.

RawClient::RawClient(std::uint16_t port, std::string_view host, std::string_view source) : socket_(io_) {
  error_code ec;
  // Takes a literal IP address only; no name is looked up.
  auto address = net::ip::make_address(std::string(host), ec);
  if (ec) return;
  if (!source.empty()) {
    auto local = net::ip::make_address(std::string(source), ec);
    // Binding needs an open socket of the right address family, whereas connect would open one by
    // itself. Port 0 leaves the local port to the kernel.
    if (!ec) socket_.open(local.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) socket_.bind(tcp::endpoint(local, 0), ec);
    if (ec) return;
  }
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

RawClient::ReadResult RawClient::ReadSome(Clock::time_point until) {
  while (true) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ReadResult::kTimeout;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ReadResult::kEnd;
    // Goes back to the deadline check, which is the one place that reports a time-out.
    if (ready == 0) continue;
    auto space = buffer_.prepare(16384);
    ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::kEnd;  // end of stream or reset
    buffer_.commit(static_cast<std::size_t>(n));
    return ReadResult::kData;
  }
}

std::optional<RawResponse> RawClient::Read(bool head_request, Duration timeout) {
  if (!connected_) return std::nullopt;
  const auto until = Clock::now() + timeout;
  bhttp::response_parser<bhttp::string_body> parser;
  // Raises the header limit to 64 MiB and lifts the body limit, so that large answers are not
  // refused by the parser's defaults.
  parser.header_limit(64u << 20);
  parser.body_limit(boost::none);
  // Without this, an answer to HEAD with "Content-Length: 10" would keep the parser waiting for
  // ten bytes that do not come.
  if (head_request) parser.skip(true);
  while (!parser.is_done()) {
    if (buffer_.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      // need_more is no failure: the unused bytes stay in buffer_ and are offered again together
      // with the next ones.
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // The parser may take the header in one call and the body in the next, so buffered bytes are
      // used up before waiting on the socket.
      if (used > 0 && !ec) continue;
    }
    switch (ReadSome(until)) {
      case ReadResult::kData:
        continue;
      case ReadResult::kTimeout:
        return std::nullopt;
      case ReadResult::kEnd: {
        // A connection closed before any byte of a response is no response.
        if (!parser.got_some()) return std::nullopt;
        error_code ec;
        parser.put_eof(ec);  // ends a body that runs until the close
        // Reached when the close cut the message short, for example 4 bytes of a promised 10.
        if (ec) return std::nullopt;
        break;
      }
    }
    // The break in the switch leaves only the switch; this one ends the loop once the end of
    // stream has completed the message.
    break;
  }

  RawResponse response;
  // Asked before release(), which moves the message out of the parser.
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
  const auto until = Clock::now() + timeout;
  if (connected_) {
    while (ReadSome(until) == ReadResult::kData) {
    }
  }
  // Includes bytes left over from earlier reads, even when the connection has failed. A
  // flat_buffer is contiguous, so one copy takes everything.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  return out;
}

bool RawClient::WaitForClose(Duration timeout) {
  // A connection that was never made counts as closed.
  if (!connected_) return true;
  const auto until = Clock::now() + timeout;
  while (true) {
    switch (ReadSome(until)) {
      case ReadResult::kData:
        // Also drops bytes an earlier Read() left behind, so no response can be read from them
        // afterwards.
        buffer_.consume(buffer_.size());
        continue;
      case ReadResult::kEnd:
        return true;
      case ReadResult::kTimeout:
        return false;
    }
  }
}

void RawClient::ShutdownSend() {
  error_code ignored;
  // Only sending ends; answers can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<RawResponse> Fetch(std::uint16_t port, std::string_view request, bool head_request) {
  // The connection closes on return, so anything after the first response is lost.
  RawClient client(port);
  return client.RoundTrip(request, head_request);
}

}  // namespace testsupport
