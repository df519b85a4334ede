// Slow clients next to normal ones, on 127.0.0.1:PORT.
//   slow_clients PORT SLOW NORMAL SECONDS PATH
// Opens SLOW connections that send a request head one byte a second and never finish
// it, and notes when the server closes each one (counted from its connect). Meanwhile
// NORMAL threads each send GET PATH over one keep-alive connection, one request after
// another, for SECONDS, and note every request's latency. Prints the figures as
// "key value" lines; exits 1 when a normal request failed or a slow connection was
// never closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One request and its whole answer (Content-Length framing); false on any failure.
bool RoundTrip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  buffer.clear();
  std::size_t head_end = std::string::npos, total = 0;
  char chunk[65536];
  while (true) {
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (buffer.compare(0, 12, "HTTP/1.1 200") != 0) return false;
        auto at = buffer.find("\r\nContent-Length: ");
        if (at == std::string::npos || at > head_end) return false;
        total = head_end + 4 + std::strtoull(buffer.c_str() + at + 18, nullptr, 10);
      }
    }
    if (head_end != std::string::npos && buffer.size() >= total) return buffer.size() == total;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT SLOW NORMAL SECONDS PATH\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int slow_count = std::atoi(argv[2]);
  const int normal_count = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  const std::string path = argv[5];

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  // The slow connections, all opened first.
  struct Slow {
    int fd;
    Clock::time_point opened;
    double closed_after = -1;  // seconds; -1 while open
  };
  std::vector<Slow> slow;
  for (int i = 0; i < slow_count; ++i) {
    int fd = Connect(port);
    if (fd < 0) {
      std::fprintf(stderr, "slow connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    slow.push_back({fd, Clock::now()});
  }

  // The normal clients.
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(normal_count);
  std::atomic<int> failures{0};
  std::vector<std::thread> normal;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int t = 0; t < normal_count; ++t) {
    normal.emplace_back([&, t] {
      int fd = Connect(port);
      std::string buffer;
      while (!stop.load()) {
        if (fd < 0) {
          ++failures;
          return;
        }
        auto start = Clock::now();
        if (!RoundTrip(fd, request, buffer)) {
          ++failures;
          ::close(fd);
          fd = Connect(port);
          continue;
        }
        latencies[t].push_back(Seconds(Clock::now() - start) * 1000.0);
      }
      if (fd >= 0) ::close(fd);
    });
  }

  // One header byte a second on every slow connection until the server closes it.
  const std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 's');
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::size_t next_byte = 0;
  auto next_send = start;
  int open = slow_count;
  while (Clock::now() < end && open > 0) {
    auto now = Clock::now();
    if (now >= next_send) {
      for (Slow& s : slow) {
        if (s.closed_after >= 0) continue;
        char c = head[next_byte % head.size()];
        if (::send(s.fd, &c, 1, MSG_NOSIGNAL) != 1) {
          s.closed_after = Seconds(Clock::now() - s.opened);
          ::close(s.fd);
          --open;
        }
      }
      ++next_byte;
      next_send += std::chrono::seconds(1);
    }
    std::vector<pollfd> watched;
    std::vector<Slow*> owners;
    for (Slow& s : slow) {
      if (s.closed_after >= 0) continue;
      watched.push_back({s.fd, POLLIN | POLLRDHUP, 0});
      owners.push_back(&s);
    }
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_send - Clock::now()).count());
    if (::poll(watched.data(), watched.size(), std::clamp(wait_ms, 0, 1000)) <= 0) continue;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      char sink[4096];
      ssize_t n = ::recv(watched[i].fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // the server answered something: keep reading
      owners[i]->closed_after = Seconds(Clock::now() - owners[i]->opened);
      ::close(watched[i].fd);
      --open;
    }
  }
  // The normal clients run for the whole time even when the slow ones are gone.
  std::this_thread::sleep_until(end);
  stop = true;
  for (auto& thread : normal) thread.join();

  std::vector<double> closes, all_latencies;
  for (Slow& s : slow) {
    if (s.closed_after >= 0) {
      closes.push_back(s.closed_after);
    } else {
      ::close(s.fd);
    }
  }
  for (auto& list : latencies) all_latencies.insert(all_latencies.end(), list.begin(), list.end());
  std::printf("slow_connections %d\n", slow_count);
  std::printf("slow_closed %zu\n", closes.size());
  std::printf("slow_close_s_min %.3f\n", closes.empty() ? 0 : *std::min_element(closes.begin(), closes.end()));
  std::printf("slow_close_s_p50 %.3f\n", Percentile(closes, 0.5));
  std::printf("slow_close_s_max %.3f\n", closes.empty() ? 0 : *std::max_element(closes.begin(), closes.end()));
  std::printf("normal_requests %zu\n", all_latencies.size());
  std::printf("normal_failures %d\n", failures.load());
  std::printf("normal_latency_ms_p50 %.3f\n", Percentile(all_latencies, 0.5));
  std::printf("normal_latency_ms_p99 %.3f\n", Percentile(all_latencies, 0.99));
  std::printf("normal_latency_ms_max %.3f\n",
              all_latencies.empty() ? 0 : *std::max_element(all_latencies.begin(), all_latencies.end()));
  return failures.load() == 0 && closes.size() == slow.size() ? 0 : 1;
}
