#pragma once
// A loopback HTTP client for tests that sends exactly the bytes it is given and parses
// what comes back, one response at a time (so pipelined answers can be read in order).
// Every read has a time limit; nothing here waits forever.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/headers.hpp"

namespace testsupport {

struct RawResponse {
  int status = 0;
  int version = 11;          // 10 or 11
  std::string reason;
  http::Headers headers;     // in the order received
  std::string body;          // de-chunked
  bool chunked = false;      // the body came in chunked encoding
  bool keep_alive = true;    // what the response says about the connection
};

class RawClient {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kDefaultTimeout{5000};

  // `source`, when given, is the local address to connect from (another loopback
  // address, say, to stand for a second client machine).
  explicit RawClient(std::uint16_t port, std::string_view host = "127.0.0.1", std::string_view source = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Writes all bytes; false when the connection failed.
  bool Send(std::string_view bytes);

  // Reads and parses one response. For the answer to a HEAD request pass
  // `head_request`, since such an answer has no body whatever its headers say.
  // nullopt on a time-out, a closed connection or bytes that are not a response.
  std::optional<RawResponse> Read(bool head_request = false, Duration timeout = kDefaultTimeout);

  // Send then Read.
  std::optional<RawResponse> RoundTrip(std::string_view request, bool head_request = false,
                                       Duration timeout = kDefaultTimeout);

  // Everything the server sends until it closes the connection or `timeout` passes.
  std::string ReadUntilClose(Duration timeout = kDefaultTimeout);

  // True when the server closes the connection (end of stream or reset) within
  // `timeout`; bytes that arrive meanwhile are discarded.
  bool WaitForClose(Duration timeout = kDefaultTimeout);

  // Ends the sending direction (the server reads end of stream).
  void ShutdownSend();

 private:
  enum class ReadResult { kData, kEnd, kTimeout };
  // Waits for bytes until `until`, appending them to buffer_.
  ReadResult ReadSome(std::chrono::steady_clock::time_point until);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// Opens a connection, sends `request` and reads one response.
std::optional<RawResponse> Fetch(std::uint16_t port, std::string_view request,
                                 bool head_request = false);

}  // namespace testsupport
