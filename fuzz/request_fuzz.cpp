// The whole request path, bytes in to bytes out: a real http::Server on 127.0.0.1 in
// this process serves a router with an echoing function route and a static route; each
// input goes over one new loopback connection, whose sending side is then shut.
// Invariants: the server answers or closes within a bound, stays up, every response
// has a well-formed status line and header block, and no header line comes from the
// input (an unknown header name means a CR/LF from the request split a header).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <cstring>
#include <set>
#include <thread>

#include "fuzz_support.hpp"
#include "http/server.hpp"
#include "router/router.hpp"

namespace {

using namespace std::chrono_literals;

// How long one exchange may take before the server counts as hung: well above the
// server's own read time-out below.
constexpr auto kExchangeLimit = 4s;

// The content of a file beside the served folder, which no response may carry.
constexpr std::string_view kOutside = "0utside-the-f0lder-marker";

// Echoes request data into response headers and the body, where a CR or LF that
// survived parsing would show.
bool Echo(std::string_view, http::ResponseWriter& w, http::Request& req, router::auth::User*) {
  w.Header().Set("X-Echo-Path", req.path);
  w.Header().Set("X-Echo-Method", req.method);
  if (auto value = req.FormValue("a")) w.Header().Set("X-Echo-Form", *value);
  if (auto cookie = req.Cookie("sessid")) w.Header().Add("X-Echo-Cookie", *cookie);
  if (auto agent = req.header.Get("User-Agent")) w.Header().Set("X-Echo-Agent", *agent);
  if (req.path == "/decline") return false;
  if (req.path == "/empty") return true;  // unanswered: an empty 200
  w.Write("echo ");
  w.Write(req.body);
  return true;
}

struct Fixture {
  fuzz::TempFolder folder;
  router::Router router;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;

  Fixture() {
    folder.Write("ui/app.js", "console.log(1);\n");
    folder.Write("ui/index.html", "<p>ui</p>");
    folder.Write("secret.txt", kOutside);
    router.Static("/ui/", (folder.path() / "ui").string());
    router.Function("/", Echo);

    http::ServerOptions options;
    options.read_timeout = 1s;
    options.write_timeout = 1s;
    options.idle_timeout = 1s;
    options.max_header_bytes = 16 << 10;
    options.max_body_bytes = 64 << 10;
    server = std::make_unique<http::Server>("127.0.0.1:0", router.Handler(), options);
    if (auto error = server->Bind()) fuzz::Fail("bind", error->message);
    port = server->Port();
    serving = std::thread([this] {
      auto ended = server->Serve();
      fuzz::Fail("server stopped serving", ended ? ended->message : "");
    });
    serving.detach();  // serves until the process ends
  }
};

Fixture& Instance() {
  static Fixture* fixture = new Fixture;
  return *fixture;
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
bool Exchange(std::uint16_t port, std::string_view input, std::string& output) {
  Socket socket;
  if (socket.get() < 0) fuzz::Fail("socket", "");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  // Non-blocking from the start: libFuzzer's timer signals interrupt blocking calls.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) fuzz::Fail("connect", std::strerror(errno));
    pollfd watch{socket.get(), POLLOUT, 0};
    while (::poll(&watch, 1, 100) <= 0) {
      if (std::chrono::steady_clock::now() > deadline) fuzz::Fail("connect: time-out", "");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) fuzz::Fail("connect", std::strerror(error));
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

bool KnownHeader(std::string_view name) {
  static const std::set<std::string, std::less<>> known = {
      "accept-ranges", "connection", "content-length", "content-range", "content-type",
      "date", "last-modified", "location", "transfer-encoding", "x-content-type-options",
      "x-route-path", "x-route-index", "x-echo-path", "x-echo-method", "x-echo-form",
      "x-echo-cookie", "x-echo-agent", "allow", "retry-after", "keep-alive", "vary"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return known.contains(lower);
}

// The body length after a header block: the Content-Length, the chunked body's length
// on the wire, or none when the body runs to the close. A response to HEAD carries a
// Content-Length but no body; it is told apart by a status line right after the block.
std::optional<std::size_t> BodyLength(std::string_view fields, std::string_view after) {
  if (after.starts_with("HTTP/1.")) return 0;
  std::optional<std::size_t> length;
  bool chunked = false;
  while (!fields.empty()) {
    std::string_view line = fuzz::TakeUntil(fields, '\n');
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
void CheckResponses(std::string_view input, std::string_view output) {
  std::size_t at = 0;
  while (at < output.size()) {
    std::string_view rest = output.substr(at);
    FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 "), input);
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) return;  // cut short by a write time-out
    std::string_view block = rest.substr(0, end);
    const std::string_view status_line = fuzz::TakeUntil(block, '\r');
    FUZZ_CHECK(status_line.size() >= 12 && status_line[8] == ' ' &&
                   std::isdigit(static_cast<unsigned char>(status_line[9])),
               input);
    const std::string_view fields = block;
    while (!block.empty()) {
      FUZZ_CHECK(block.starts_with('\n'), input);
      block.remove_prefix(1);
      const std::string_view line = fuzz::TakeUntil(block, '\r');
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& fixture = Instance();
  const std::string_view input = fuzz::AsText(data, size);
  std::string output;
  if (!Exchange(fixture.port, input, output)) fuzz::Fail("no answer and no close in time", input);
  FUZZ_CHECK(output.find(kOutside) == std::string::npos || input.find(kOutside) != std::string::npos,
             input);
  // QUILLNEST_FUZZ_SHOW=1 prints each exchange, for replaying one input by hand.
  static const bool show = std::getenv("QUILLNEST_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "<<<\n%s\n>>>\n%s\n", std::string(input).c_str(), output.c_str());
  CheckResponses(input, output);
  return 0;
}
