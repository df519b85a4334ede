// Opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one GET request for PATH on
// each (the answer must carry a Content-Length), then holds them idle until standard input
// closes or HOLD_SECONDS pass. Prints "open N" once every connection has had its answer,
// and "still open M" at the end, counting those the server had not closed.
//   idle_connections PORT COUNT PATH HOLD_SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Connections are made strictly one after another: each Socket is connected, has its request sent
// by SendAll and its whole answer read by ReadResponse before main moves it into the vector that
// keeps it open. The first failure ends the run with status 1, and the Socket destructors close
// whatever was opened. After the hold, a connection counts as open if its socket has nothing to
// report, which works only because ReadResponse has already consumed the answer.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // The source gives up its descriptor, so destroying the moved-from object in main's loop does
  // not close the connection the vector now holds.
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response whose body length is given by Content-Length.
bool ReadResponse(int fd) {
  std::string data;
  char chunk[16384];
  std::size_t body_start = std::string::npos, length = 0;
  while (true) {
    // Tested before each recv, because head and body may arrive together and another recv would
    // then wait for bytes that never come. With a 100-byte head, body_start is 104, and a length
    // of 50 completes the answer at 154 bytes.
    if (body_start != std::string::npos && data.size() >= body_start + length) return true;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      // Searches all the data so far, since the blank line may be split between two reads.
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      std::string head = data.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header name, so
      // "x-content-length:" is not taken; the pattern is 17 characters long, hence the offset
      // below.
      auto at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return false;
      std::string_view value = std::string_view(head).substr(at + 17);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH HOLD_SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const std::string request = std::string("GET ") + argv[3] +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: idle-connections\r\n\r\n";
  const int hold_seconds = std::atoi(argv[4]);
  if (port <= 0 || port > 65535 || count <= 0 || count > 50000 || hold_seconds <= 0) {
    std::fprintf(stderr, "idle_connections: bad arguments\n");
    return 2;
  }

  rlimit limit{};
  // Every held connection costs a descriptor, so the soft limit is raised to the hard one. If that
  // is not enough, socket() fails in the loop below.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<Socket> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  const timeval timeout{5, 0};
  for (int i = 0; i < count; ++i) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) {
      std::fprintf(stderr, "idle_connections: socket %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !SendAll(s.fd(), request) || !ReadResponse(s.fd())) {
      std::fprintf(stderr, "idle_connections: connection %d failed: %s\n", i, std::strerror(errno));
      return 1;
    }
    sockets.push_back(std::move(s));
  }
  std::printf("open %d\n", count);
  // Standard output to a pipe is block-buffered, so without the flush a waiting script would not
  // see the line until exit.
  std::fflush(stdout);

  // Hold until standard input closes (or has data), or the time is up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
  while (std::chrono::steady_clock::now() < until) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // Waiting in 200 ms slices lets the loop recheck the deadline. End of input also makes poll
    // return a positive count.
    int ready = ::poll(&in, 1, 200);
    if (ready > 0) break;
  }

  int still_open = 0;
  for (const Socket& s : sockets) {
    // A zero timeout only samples the state. POLLRDHUP reports a peer that has closed its sending
    // side; unread data or an error also keeps a socket out of the count.
    pollfd p{s.fd(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) ++still_open;
  }
  std::printf("still open %d\n", still_open);
  return 0;
}
