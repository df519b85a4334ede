#pragma once
// The loopback side of the targets that fuzz a whole in-process server: one exchange
// over a new connection, and the checks that every response in what came back is
// well formed and carries only header lines the server itself writes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.hpp"
#include "http/server.hpp"

namespace fuzz {

// How long one exchange may take before the server counts as hung: well above the
// read time-out the targets give their servers.
inline constexpr auto kExchangeLimit = std::chrono::seconds(4);

// Binds `server` to its loopback address and serves it on a thread of its own until the
// process ends (a server that stops serving is a finding); gives the bound port.
inline std::uint16_t ServeUntilExit(http::Server& server) {
  if (auto error = server.Bind()) Fail("bind", error->message);
  std::thread([&server] {
    auto ended = server.Serve();
    Fail("server stopped serving", ended ? ended->message : "");
  }).detach();
  return server.Port();
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends the input (as far as the server takes it) and reads until the server closes.
// False when the exchange did not end in time.
inline bool Exchange(std::uint16_t port, std::string_view input, std::string& output) {
  Socket socket;
  if (socket.get() < 0) Fail("socket", "");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  // Non-blocking from the start: libFuzzer's timer signals interrupt blocking calls.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) Fail("connect", std::strerror(errno));
    pollfd watch{socket.get(), POLLOUT, 0};
    while (::poll(&watch, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > deadline) Fail("connect: time-out", "");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) Fail("connect", std::strerror(error));
  }
  bool sending = true;
  std::size_t sent = 0;
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sending && sent == input.size()) {
      ::shutdown(socket.get(), SHUT_WR);
      sending = false;
    }
    pollfd watch{socket.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    if (watch.revents & POLLIN || watch.revents & (POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset: closed too
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    if (sending && watch.revents & POLLOUT) {
      const ssize_t n = ::send(socket.get(), input.data() + sent, input.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // server closed
    }
  }
  return false;
}

inline bool KnownHeader(std::string_view name) {
  static const std::set<std::string, std::less<>> known = {
      "accept-ranges", "connection", "content-length", "content-range", "content-type",
      "date", "last-modified", "location", "transfer-encoding", "x-content-type-options",
      "x-route-path", "x-route-index", "x-echo-path", "x-echo-method", "x-echo-form",
      "x-echo-cookie", "x-echo-agent", "x-echo-user", "etag", "cache-control", "content-encoding",
      "allow", "retry-after", "keep-alive", "vary"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return known.contains(lower);
}

// The body length after a header block: the Content-Length, the chunked body's length
// on the wire, or none when the body runs to the close. A response to HEAD carries a
// Content-Length but no body; it is told apart by a status line right after the block.
inline std::optional<std::size_t> BodyLength(std::string_view fields, std::string_view after) {
  if (after.starts_with("HTTP/1.")) return 0;
  std::optional<std::size_t> length;
  bool chunked = false;
  while (!fields.empty()) {
    std::string_view line = TakeUntil(fields, '\n');
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string lower(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("content-length: ")) length = std::stoull(lower.substr(16));
    if (lower == "transfer-encoding: chunked") chunked = true;
  }
  if (!chunked) return length;
  std::size_t at = 0;
  while (true) {  // size line, data, CRLF; a zero size then the final CRLF
    const auto eol = after.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoull(std::string(after.substr(at, eol - at)), nullptr, 16);
    at = eol + 2 + size + 2;
    if (size == 0 || at > after.size()) return std::min(at, after.size());
  }
}

// Walks the responses in `output` one by one and checks each header block.
inline void CheckResponses(std::string_view input, std::string_view output) {
  std::size_t at = 0;
  while (at < output.size()) {
    std::string_view rest = output.substr(at);
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "), input);
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return;  // cut short by a write time-out
    std::string_view block = rest.substr(0, end);
    const std::string_view status_line = TakeUntil(block, '\r');
    FUZZ_CHECK(status_line.size() >= 12 && status_line[8] == ' ' &&
                   std::isdigit(static_cast<unsigned char>(status_line[9])),
               input);
    const std::string_view fields = block;
    while (!block.empty()) {
      FUZZ_CHECK(block.starts_with('\n'), input);
      block.remove_prefix(1);
      const std::string_view line = TakeUntil(block, '\r');
      FUZZ_CHECK(line.find('\n') == std::string_view::npos, input);
      FUZZ_CHECK(line.find('\0') == std::string_view::npos, input);
      const auto colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, input);
      FUZZ_CHECK(KnownHeader(line.substr(0, colon)), input);
    }
    const auto body = BodyLength(fields, rest.substr(end + 4));
    if (!body) return;  // the body runs to the close
    at += end + 4 + *body;
  }
}

}  // namespace fuzz
