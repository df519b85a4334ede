#pragma once
// A stand-in wiki for tests: a small HTTP/1.1 server on 127.0.0.1 that records every
// request and answers each one with the reply a handler picks. One background thread
// serves all connections through poll(), keeping connections open between requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/unicode.hpp"

namespace wiki::testing {

struct FakeReply {
  enum class Framing {
    kContentLength,  // complete reply with its length; the connection stays open
    kUntilClose,     // no Content-Length: the body ends when the server closes
    kCutOff,         // announces more than it sends, then closes mid-body
  };
  std::string body;
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::vector<std::string> header_lines = {};  // e.g. "Set-Cookie: session=1; path=/"
  Framing framing = Framing::kContentLength;
};

inline FakeReply Json(std::string body) { return FakeReply{.body = std::move(body)}; }

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name (names compared regardless of case), if any.
  std::optional<std::string> Header(std::string_view name) const {
    std::string wanted = util::unicode::ToLower(name);
    for (const auto& [key, value] : headers) {
      if (util::unicode::ToLower(key) == wanted) return value;
    }
    return std::nullopt;
  }
};

using ReplyHandler = std::function<FakeReply(const RecordedRequest&)>;

// Answers with the given replies in order; once they run out, with a 500 that is not JSON.
inline ReplyHandler Script(std::vector<FakeReply> replies) {
  auto queue = std::make_shared<std::deque<FakeReply>>(replies.begin(), replies.end());
  return [queue](const RecordedRequest&) {
    if (queue->empty()) return FakeReply{.body = "script exhausted", .status = 500};
    FakeReply next = std::move(queue->front());
    queue->pop_front();
    return next;
  };
}

// A port on 127.0.0.1 on which nothing listens (it was bound and released).
inline uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

class FakeWiki {
 public:
  explicit FakeWiki(ReplyHandler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  explicit FakeWiki(std::vector<FakeReply> replies) : FakeWiki(Script(std::move(replies))) {}

  FakeWiki(const FakeWiki&) = delete;
  FakeWiki& operator=(const FakeWiki&) = delete;

  ~FakeWiki() {
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string Url(std::string_view path_and_query = "/w/api.php") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
  }

  std::vector<RecordedRequest> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Answers the requests from now on with `handler`.
  void SetHandler(ReplyHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  struct Connection {
    int fd;
    std::string input;
  };

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> watched{{listener_, POLLIN, 0}};
      for (const Connection& c : connections_) watched.push_back({c.fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      if (watched[0].revents & POLLIN) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          connections_.push_back({fd, {}});
          ++accepted_;
        }
      }
      // Walk the connections that were polled; new ones sit at the end.
      for (size_t i = watched.size() - 1; i >= 1; --i) {
        if (watched[i].revents == 0) continue;
        Connection& c = connections_[i - 1];
        char buffer[4096];
        ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        bool open = got > 0;
        if (open) {
          c.input.append(buffer, static_cast<size_t>(got));
          open = AnswerCompleteRequests(c);
        }
        if (!open) {
          ::close(c.fd);
          connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
    }
  }

  // Answers every complete request in the connection's input; false once the reply
  // has closed the connection.
  bool AnswerCompleteRequests(Connection& c) {
    while (true) {
      size_t head_end = c.input.find("\r\n\r\n");
      if (head_end == std::string::npos) return true;
      RecordedRequest request = ParseHead(c.input.substr(0, head_end));
      size_t body_length = 0;
      if (auto length = request.Header("Content-Length")) body_length = std::stoul(*length);
      if (c.input.size() < head_end + 4 + body_length) return true;
      request.body = c.input.substr(head_end + 4, body_length);
      c.input.erase(0, head_end + 4 + body_length);

      ReplyHandler handler;
      {
        std::lock_guard lock(mutex_);
        handler = handler_;
      }
      FakeReply reply = handler(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      if (!Send(c.fd, reply)) return false;
    }
  }

  static RecordedRequest ParseHead(const std::string& head) {
    RecordedRequest request;
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos
                                                                           : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(
          line.substr(0, colon),
          value_start == std::string::npos ? "" : line.substr(value_start));
    }
    return request;
  }

  // Writes the reply; false when the connection is to be closed afterwards.
  static bool Send(int fd, const FakeReply& reply) {
    using Framing = FakeReply::Framing;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    for (const std::string& line : reply.header_lines) out += line + "\r\n";
    switch (reply.framing) {
      case Framing::kContentLength:
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
        break;
      case Framing::kUntilClose:
        out += "Connection: close\r\n\r\n" + reply.body;
        break;
      case Framing::kCutOff:
        out += "Content-Length: " + std::to_string(reply.body.size() + 100) + "\r\n\r\n" +
               reply.body;
        break;
    }
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return reply.framing == Framing::kContentLength;
  }

  ReplyHandler handler_;  // guarded by mutex_
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<Connection> connections_;  // used by the serving thread only
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace wiki::testing
