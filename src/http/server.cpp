#include "http/server.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "http/connection_writer.hpp"
#include "http/io_lane.hpp"
#include "http/request_parser.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServerClosed = "http: Server closed";
// How long a closing connection waits for the client to stop sending, so that unread
// request bytes do not turn the close into a reset that destroys the response.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The first read of an idle connection; a typical request fits.
constexpr std::size_t kIdleReadSize = 512;
// The read buffer holds what the parser has not consumed yet: a request head (at most
// the header limit), a chunk-size line with its extensions, or a trailer section. The
// parser limits only the first, so the buffer itself is capped; a chunk line or
// trailer that would outgrow it fails the read (400) instead of growing memory.
constexpr std::size_t kReadBufferSlack = 64 * 1024;
// Connections taken from the backlog at one accept completion, at most.
constexpr std::size_t kAcceptBatch = 256;

// Descriptors for many connections: the soft limit goes up to the hard one. Writes to
// a peer that has gone must fail with EPIPE rather than end the process (sendfile(2)
// has no MSG_NOSIGNAL).
void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::signal(SIGPIPE, SIG_IGN);
  });
}

Deadline After(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Fills the path and query of the request from its target. False when the target is
// not a usable URL or its path holds a broken percent-escape.
bool ParseTarget(Request& request) {
  std::string_view target = request.target;
  std::string_view path, query;
  if (target.starts_with('/')) {
    auto question = target.find('?');
    path = target.substr(0, question);
    if (question != std::string_view::npos) query = target.substr(question + 1);
  } else if (target == "*") {
    path = target;
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    // An http URI without a host ("http:/x", "http:///x") is invalid.
    if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
    path = url->encoded_path();
    query = url->encoded_query();
    if (path.empty()) path = "/";
  }
  // A path without a percent sign decodes to itself.
  if (path.find('%') == std::string_view::npos) {
    request.path.assign(path);
  } else {
    auto decoded = PathUnescape(path);
    if (!decoded) return false;
    request.path = std::move(*decoded);
  }
  request.raw_query.assign(query);
  return true;
}

// A Host value is an authority without user information: a host name (letters, digits
// and "-._~!$&'()*+;=" or percent-escapes), an IPv4 address or an IP literal in
// brackets, and an optional port. Spaces, "/", "@" and lists ("a,b") make a value that
// two parties could read as different hosts. An empty value is allowed.
bool ValidHost(std::string_view host) {
  auto is_name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+;=%").find(c) != std::string_view::npos;
  };
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    port = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (!is_name_char(name[i])) return false;
      if (name[i] == '%' && (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
                             !std::isxdigit(static_cast<unsigned char>(name[i + 2])))) {
        return false;
      }
    }
    if (colon != std::string_view::npos) port = host.substr(colon);
  }
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A request's codings: exactly one, "chunked" (after empty list elements, which a
// recipient ignores). Anything else ("gzip, chunked") would reach a handler still
// encoded.
bool OnlyChunked(std::string_view codings) {
  bool seen = false;
  while (!codings.empty()) {
    const auto comma = codings.find(',');
    std::string_view coding = codings.substr(0, comma);
    codings = comma == std::string_view::npos ? std::string_view() : codings.substr(comma + 1);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (coding.empty()) continue;
    if (seen || !EqualsIgnoreCase(coding, "chunked")) return false;
    seen = true;
  }
  return seen;
}

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

class Connection;

// Everything of a Server; connections refer to it.
class ServerCore {
 public:
  ServerCore(std::string address, Handler handler, ServerOptions options)
      : address_(std::move(address)),
        handler_(std::move(handler)),
        options_(options),
        lanes_(MakeLanes()),
        watchdog_(LanePointers(lanes_)),
        acceptor_(net::make_strand(lanes_.front()->context())),
        retry_timer_(acceptor_.get_executor()),
        drain_timer_(acceptor_.get_executor()) {
    PrepareProcess();
  }

  ~ServerCore();

  util::Status Bind();
  std::uint16_t Port() const { return port_; }
  util::Status Serve();
  void Shutdown();
  void Drain(std::chrono::nanoseconds limit);
  std::size_t CutOff() const { return cut_off_.load(); }

  // Used by connections.
  const Handler& handler() const { return handler_; }
  const ServerOptions& options() const { return options_; }
  // True once connections should end after their current response.
  bool closing() const {
    return closed_.load(std::memory_order_relaxed) || draining_.load(std::memory_order_relaxed);
  }
  const std::atomic<bool>& draining() const { return draining_; }
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection);

 private:
  static std::vector<std::unique_ptr<IoLane>> MakeLanes();
  static std::vector<IoLane*> LanePointers(const std::vector<std::unique_ptr<IoLane>>& lanes);
  // Connections go round the lanes.
  IoLane& NextLane();
  void Accept();
  void OnAccept(const error_code& ec, IoLane& lane, tcp::socket socket);
  // Takes the connections already waiting, without waiting for more.
  void AcceptWaiting();
  void StartConnection(IoLane& lane, tcp::socket socket);
  void EndServing(util::Status result);

  const std::string address_;
  const Handler handler_;
  const ServerOptions options_;
  // One lane per core; lanes_ outlives everything made from its io_contexts.
  std::vector<std::unique_ptr<IoLane>> lanes_;
  LaneWatchdog watchdog_;  // ends after the lanes have been joined
  std::size_t next_lane_ = 0;  // on the acceptor's strand
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
  net::steady_timer drain_timer_;  // the limit of a Drain
  std::chrono::milliseconds retry_delay_{0};
  std::uint16_t port_ = 0;
  bool bound_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> draining_{false};
  std::atomic<std::size_t> cut_off_{0};
  std::mutex mutex_;  // guards what follows
  std::condition_variable ended_;
  bool serving_ = false;
  std::optional<util::Status> serve_result_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
};

// One client connection; everything it does runs on its strand. A request's handler
// runs there too, on the io thread that read the request, and writes to the socket
// itself with blocking-style calls bounded by the write deadline (socket_io.hpp);
// the next request is read only once the answer is complete. Timers shut the socket
// down rather than close it, so its descriptor stays valid until Close.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, IoLane& lane, tcp::socket socket)
      : server_(server),
        lane_(lane),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        buffer_(server.options().max_header_bytes + kReadBufferSlack) {}

  void Start() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);
    auto peer = socket_.remote_endpoint(ignored);
    if (!ignored) remote_ = FormatEndpoint(peer);
    {
      std::lock_guard lock(fd_mutex_);
      live_fd_ = socket_.native_handle();
    }
    // The first request's read time-out counts from the accept.
    SetDeadline(After(options().read_timeout));
    request_start_ = Clock::now();
    ReadHeader();
  }

  tcp::socket::executor_type socket_executor() { return socket_.get_executor(); }

  // From any thread: ends the connection as soon as possible.
  void Stop() {
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->Abort(); });
  }

  // From any thread, also while a handler of the connection runs: shuts the socket
  // down, so that the handler's writes fail and the client sees the end.
  void CutOff() {
    std::lock_guard lock(fd_mutex_);
    if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
  }

  // From any thread: ends the connection if it is waiting between requests; otherwise
  // it ends after its current response, since the server is closing.
  void StopIfIdle() {
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Abort();
    });
  }

 private:
  struct Exchange {
    Request request;
    std::optional<ConnectionWriter> writer;
  };

  const ServerOptions& options() const { return server_.options(); }

  // ---- deadline -------------------------------------------------------------------
  // One timer serves every phase. Moving the deadline later needs no timer change:
  // the timer wakes at the old time, sees the new deadline and waits again.

  void SetDeadline(Deadline deadline) {
    deadline_ = deadline;
    if (timer_waiting_ && timer_.expiry() <= deadline_) return;
    timer_.expires_at(deadline_);  // cancels a wait that is pending
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
  }

  void OnTimer(const error_code& ec) {
    if (ec == net::error::operation_aborted) return;  // replaced or closed
    timer_waiting_ = false;
    if (closed_) return;
    if (Clock::now() >= deadline_) {
      Abort();
      return;
    }
    SetDeadline(deadline_);
  }

  void Abort() {
    if (closed_) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

  // ---- reading --------------------------------------------------------------------

  void ReadIdle() {
    buffer_.clear();
    // An idle connection keeps no more than its first read needs; that much it keeps,
    // rather than freeing and allocating it again for every request.
    if (buffer_.capacity() > kIdleReadSize) buffer_.shrink_to_fit();
    SetDeadline(After(options().idle_timeout));
    if (server_.closing()) return Close();
    idle_ = true;
    // Asio tries the read at once before it waits for readiness, so a request that is
    // already here, or a close that came along with the last request, is seen without
    // a readiness event (which the close would not raise again).
    socket_.async_read_some(buffer_.prepare(kIdleReadSize),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->idle_ = false;
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              // The read time-out counts from the request's first byte.
                              self->SetDeadline(After(self->options().read_timeout));
                              self->request_start_ = Clock::now();
                              self->ParseHeader();
                            });
  }

  void StartParser() {
    parser_ = std::make_unique<RequestParser>();
    parser_->body_limit(options().max_body_bytes);
    head_bytes_ = 0;
    version_scanned_ = 0;
    version_checked_ = false;
  }

  // After the first read of an idle connection: a request head that came whole is
  // parsed and handled here, without another trip through the read operation and the
  // lane's queue. (Pipelined requests go through ReadHeader, which queues the parse,
  // so that a buffer full of them neither nests calls nor holds the lane.)
  void ParseHeader() {
    StartParser();
    ParseBufferedHead();
  }

  void ReadHeader() {
    StartParser();
    if (buffer_.size() == 0) return ReadMoreHead();
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->ParseBufferedHead(); });
  }

  // Hands the buffered bytes of the request head to the parser. The header limit counts
  // every byte of the head, from the request line's first: the parser is never offered
  // more than what is left of it, since it counts only from where each call starts and
  // keeps no count of the lines it took in earlier calls.
  void ParseBufferedHead() {
    const std::size_t limit = options().max_header_bytes;
    if (head_bytes_ >= limit) return OnHeader(bhttp::error::header_limit);
    const std::size_t budget = std::min<std::size_t>(limit - head_bytes_, UINT32_MAX);
    MendVersion();
    const auto data = buffer_.data();
    parser_->header_limit(static_cast<std::uint32_t>(budget));
    error_code ec;
    const std::size_t used = parser_->put(net::const_buffer(data.data(), std::min(data.size(), budget)), ec);
    buffer_.consume(used);
    head_bytes_ += used;
    if (ec == bhttp::error::need_more) return ReadMoreHead();
    OnHeader(ec);
  }

  void ReadMoreHead() {
    const std::size_t room = beast::read_size(buffer_, 65536);
    if (room == 0) return OnHeader(bhttp::error::header_limit);
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) return self->OnReadError(ec);
      self->buffer_.commit(n);
      self->ParseBufferedHead();
    });
  }

  // A request line of a later HTTP/1 minor version ("HTTP/1.2") is read as HTTP/1.1,
  // the highest this server speaks: the parser itself knows only 1.0 and 1.1. Runs
  // before the parser has taken the request line, which it takes only whole.
  void MendVersion() {
    if (version_checked_) return;
    auto data = buffer_.data();
    char* bytes = static_cast<char*>(data.data());
    const std::string_view text(bytes, data.size());
    const auto end = text.find('\n', version_scanned_);
    if (end == std::string_view::npos) {
      version_scanned_ = text.size();
      return;
    }
    version_checked_ = true;
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    constexpr std::string_view kMajor = " HTTP/1.";
    if (line.size() < kMajor.size() + 1) return;
    const std::size_t minor_at = line.size() - 1;
    if (line.substr(minor_at - kMajor.size(), kMajor.size()) == kMajor && line[minor_at] >= '2' &&
        line[minor_at] <= '9') {
      bytes[minor_at] = '1';
    }
  }

  void OnHeader(const error_code& ec) {
    if (ec) return OnReadError(ec);
    // This server is no proxy: a tunnel is never opened.
    if (parser_->method() == bhttp::verb::connect) return RespondError(501, "Not Implemented");
    const int version = parser_->request().version;
    // HTTP/1.1 names its host exactly once; a value that is no single host name could be
    // read as another host by a party in front.
    if ((version >= 11 && parser_->host_fields() != 1) || parser_->host_fields() > 1 ||
        (parser_->host_fields() == 1 && !ValidHost(parser_->host()))) {
      return RespondError(400, "Bad Request");
    }
    if (parser_->has_transfer_encoding()) {
      // Two framings at once is how requests are smuggled past proxies; HTTP/1.0 has
      // no transfer codings, so its framing cannot be trusted either.
      if (parser_->content_length_fields() > 0 || version < 11) return RespondError(400, "Bad Request");
      if (!parser_->chunked() || !OnlyChunked(parser_->transfer_encoding())) {
        return RespondError(501, "Not Implemented");
      }
    }
    if (const auto& expect = parser_->expect()) {
      if (!EqualsIgnoreCase(*expect, "100-continue")) {
        return RespondError(417, "Expectation Failed");
      }
      if (parser_->request().version >= 11 && !parser_->is_done()) {
        return net::async_write(socket_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                [self = shared_from_this()](const error_code& ec, std::size_t) {
                                  if (ec) return self->Close();
                                  self->ReadBody();
                                });
      }
    }
    if (parser_->is_done()) return Dispatch();
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return RespondError(431, "Request Header Fields Too Large");
    if (ec == bhttp::error::body_limit) return RespondError(413, "Request Entity Too Large");
    // A peer that went away, before or inside a request, and a time-out: nobody is
    // listening for an answer. A request cut off by the read time-out is logged as 408,
    // though nothing is sent.
    const bool timed_out = deadline_ <= Clock::now();
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        !IsParseError(ec) || timed_out) {
      if (timed_out && options().access_log && parser_ && parser_->got_some()) {
        LogAccess(parser_->request().method, parser_->request(), 408, 0);
      }
      return Close();
    }
    RespondError(400, "Bad Request");
  }

  // ---- handling -------------------------------------------------------------------

  void Dispatch() {
    exchange_ = std::make_unique<Exchange>();
    Exchange& exchange = *exchange_;
    Request& request = exchange.request;
    request = std::move(parser_->request());
    const bool head = parser_->method() == bhttp::verb::head;
    const bool keep_alive = parser_->keep_alive();
    parser_.reset();
    if (!ParseTarget(request)) {
      Request refused = std::move(request);
      exchange_.reset();
      return RespondError(400, "Bad Request", &refused);
    }
    request.remote_address = remote_;

    const Deadline write_deadline = After(options().write_timeout);
    SetDeadline(write_deadline);
    exchange.writer.emplace(ConnectionWriter::Params{
        .socket = socket_.native_handle(),
        .deadline = write_deadline,
        .head_request = head,
        .http10 = request.version < 11,
        .keep_alive_requested = keep_alive && !server_.closing(),
        .closing = &server_.draining(),
    });
    RunHandler();
  }

  void RunHandler() {
    bool keep_alive = false;
    // The router may replace the method (X-Method); the log shows the request line's.
    if (options().access_log) request_method_ = exchange_->request.method;
    lane_.EnterHandler();
    try {
      server_.handler()(*exchange_->writer, exchange_->request);
      keep_alive = exchange_->writer->Finish();
      if (options().access_log) {
        Request& request = exchange_->request;
        LogAccess(request_method_, request, exchange_->writer->status(), exchange_->writer->body_bytes());
      }
    } catch (const std::exception& e) {
      util::log::Limited("http: panic serving", "http: panic serving " + remote_ + ": " + e.what());
    } catch (...) {
      util::log::Limited("http: panic serving", "http: panic serving " + remote_);
    }
    lane_.LeaveHandler();
    OnResponseDone(keep_alive);
  }

  void OnResponseDone(bool keep_alive) {
    exchange_.reset();
    if (closed_) return;
    if (!keep_alive || server_.closing()) return CloseGracefully();
    if (buffer_.size() > 0) {
      // A pipelined request is already here.
      SetDeadline(After(options().read_timeout));
      request_start_ = Clock::now();
      return ReadHeader();
    }
    ReadIdle();
  }

  void LogAccess(std::string_view method, const Request& request, int status, std::uint64_t body_bytes) {
    options().access_log(AccessRecord{
        .remote = remote_,
        .method = method,
        .target = request.target,
        .version = request.version,
        .header = &request.header,
        .status = status,
        .body_bytes = body_bytes,
        .duration = Clock::now() - request_start_,
    });
  }

  // Answers a request that cannot be served, then closes the connection. `request` is
  // what was read of it, when the parser no longer holds that.
  void RespondError(int status, std::string_view reason, const Request* request = nullptr) {
    std::string body = std::to_string(status) + " " + std::string(reason);
    if (options().access_log) {
      static const Request kNothingRead;
      if (!request) request = parser_ ? &parser_->request() : &kNothingRead;
      LogAccess(request->method, *request, status, body.size());
    }
    parser_.reset();
    error_response_ = "HTTP/1.1 " + body +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nDate: " + std::string(CurrentHTTPDate()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    SetDeadline(After(options().write_timeout));
    net::async_write(socket_, net::buffer(error_response_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Close();
                       self->CloseGracefully();
                     });
  }

  // ---- closing --------------------------------------------------------------------

  void CloseGracefully() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetDeadline(Clock::now() + kLingerTime);
    buffer_.clear();
    Drain();
  }

  void Drain() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    {
      std::lock_guard lock(fd_mutex_);
      live_fd_ = -1;
    }
    socket_.close(ignored);
    timer_.cancel();
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    server_.Unregister(this);
  }

  ServerCore& server_;
  IoLane& lane_;
  tcp::socket socket_;
  net::steady_timer timer_;
  Deadline deadline_ = kNoDeadline;
  bool timer_waiting_ = false;
  bool closed_ = false;
  bool idle_ = false;  // waiting for the first byte of a next request
  std::mutex fd_mutex_;  // guards live_fd_: CutOff runs on other threads
  int live_fd_ = -1;     // the socket's descriptor until Close
  beast::flat_buffer buffer_;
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

}  // namespace

// ---- ServerCore -------------------------------------------------------------------

ServerCore::~ServerCore() {
  Shutdown();
  // Stops every lane before any is destroyed: a connection of one lane may still be
  // running its handler.
  for (auto& lane : lanes_) lane->Stop();
  // Waits for handlers still running, before any member they may touch goes.
  for (auto& lane : lanes_) lane->Join();
}

namespace {

// The CPUs this process may run on (taskset, cgroup cpusets), which may be far fewer
// than the machine has; more lanes than that only add thread switches.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::vector<std::unique_ptr<IoLane>> ServerCore::MakeLanes() {
  std::vector<std::unique_ptr<IoLane>> lanes;
  unsigned count = UsableCpus();
  for (unsigned i = 0; i < count; ++i) lanes.push_back(std::make_unique<IoLane>());
  return lanes;
}

std::vector<IoLane*> ServerCore::LanePointers(const std::vector<std::unique_ptr<IoLane>>& lanes) {
  std::vector<IoLane*> pointers;
  for (const auto& lane : lanes) pointers.push_back(lane.get());
  return pointers;
}

util::Status ServerCore::Bind() {
  if (bound_) return std::nullopt;
  auto fail = [&](const std::string& what) {
    return util::Error{"listen tcp " + address_ + ": " + what};
  };
  const auto split = util::SplitHostPort(address_);
  if (!split) return fail("missing port in address");
  const std::string host(split->host);
  const std::string port_text(split->port);
  const auto port = util::ParsePort(port_text);
  if (!port) return fail("invalid port \"" + port_text + "\"");

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), *port);
    candidates.emplace_back(net::ip::address_v4::any(), *port);
  } else {
    error_code ec;
    tcp::resolver resolver(lanes_.front()->context());
    auto results = resolver.resolve(host, port_text, tcp::resolver::numeric_service, ec);
    if (ec) return fail(ec.message());
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }

  error_code ec;
  for (const auto& endpoint : candidates) {
    ec = {};
    acceptor_.close(ec);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    // All interfaces: one IPv6 socket takes IPv4 connections too.
    if (host.empty() && endpoint.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) break;
  }
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return fail(ec.message());
  }
  port_ = acceptor_.local_endpoint(ec).port();
  // AcceptWaiting's accepts must fail at once when the backlog is empty.
  acceptor_.non_blocking(true, ec);
  bound_ = true;
  return std::nullopt;
}

util::Status ServerCore::Serve() {
  if (auto failed = Bind()) return failed;
  {
    std::unique_lock lock(mutex_);
    if (closed_ || draining_ || serving_) return util::Error{std::string(kServerClosed)};
    serving_ = true;
    for (auto& lane : lanes_) lane->Start();
    net::post(acceptor_.get_executor(), [this] { Accept(); });
    ended_.wait(lock, [this] { return serve_result_.has_value(); });
    return *serve_result_;
  }
}

void ServerCore::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (closed_.exchange(true)) return;
    if (!serving_) serve_result_ = util::Error{std::string(kServerClosed)};
    for (auto& [raw, weak] : connections_) {
      if (auto connection = weak.lock()) connection->Stop();
    }
  }
  net::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    drain_timer_.cancel();
  });
}

IoLane& ServerCore::NextLane() {
  next_lane_ = (next_lane_ + 1) % lanes_.size();
  return *lanes_[next_lane_];
}

void ServerCore::Accept() {
  IoLane& lane = NextLane();
  acceptor_.async_accept(net::make_strand(lane.context()),
                         [this, &lane](const error_code& ec, tcp::socket socket) {
                           OnAccept(ec, lane, std::move(socket));
                         });
}

void ServerCore::OnAccept(const error_code& ec, IoLane& lane, tcp::socket socket) {
  if (closed_) return EndServing(util::Error{std::string(kServerClosed)});
  // Draining: the acceptor was closed; serving ends when the last connection has.
  if (draining_) return;
  if (ec) {
    // Out of descriptors or memory, or a connection that went before it was taken:
    // conditions that pass, so accepting goes on after a pause.
    if (ec == net::error::connection_aborted || ec == net::error::interrupted) return Accept();
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::no_memory || ec.value() == ENFILE) {
      retry_delay_ = std::clamp(retry_delay_ * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      util::log::Limited("http: Accept error:", "http: Accept error: " + ec.message() + "; retrying in " +
                      std::to_string(retry_delay_.count()) + "ms");
      retry_timer_.expires_after(retry_delay_);
      retry_timer_.async_wait([this](const error_code&) {
        if (closed_) return EndServing(util::Error{std::string(kServerClosed)});
        Accept();
      });
      return;
    }
    return EndServing(util::Error{"accept tcp " + address_ + ": " + ec.message()});
  }
  retry_delay_ = std::chrono::milliseconds(0);
  StartConnection(lane, std::move(socket));
  AcceptWaiting();
  Accept();
}

void ServerCore::AcceptWaiting() {
  // One accept per completion would take one turn of the first lane's queue for each
  // connection, and under load a turn lasts as long as that lane's other connections
  // take to serve: a burst of new connections would wait seconds in the backlog while
  // their clients' clocks run.
  for (std::size_t taken = 0; taken < kAcceptBatch && !closed_; ++taken) {
    IoLane& lane = NextLane();
    error_code ec;
    tcp::socket socket = acceptor_.accept(net::make_strand(lane.context()), ec);
    if (ec == net::error::connection_aborted || ec == net::error::interrupted) continue;
    // Nothing waiting, or a failure that the next asynchronous accept meets and handles.
    if (ec) return;
    StartConnection(lane, std::move(socket));
  }
}

void ServerCore::StartConnection(IoLane& lane, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, lane, std::move(socket));
  Register(connection);
  net::dispatch(connection->socket_executor(), [connection] { connection->Start(); });
}

void ServerCore::EndServing(util::Status result) {
  std::lock_guard lock(mutex_);
  if (!serve_result_) serve_result_ = std::move(result);
  ended_.notify_all();
}

void ServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.emplace(connection.get(), connection);
  if (closed_) connection->Stop();
}

void ServerCore::Unregister(Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (draining_ && connections_.empty() && !serve_result_) {
    serve_result_ = util::Error{std::string(kServerClosed)};
    ended_.notify_all();
  }
}

void ServerCore::Drain(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || draining_.exchange(true)) return;
    if (!serving_ || connections_.empty()) {
      if (!serve_result_) serve_result_ = util::Error{std::string(kServerClosed)};
      ended_.notify_all();
    }
    for (auto& [raw, weak] : connections_) {
      if (auto connection = weak.lock()) connection->StopIfIdle();
    }
  }
  net::post(acceptor_.get_executor(), [this, limit] {
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    drain_timer_.expires_after(limit);
    drain_timer_.async_wait([this](const error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        cut_off_ = connections_.size();
        for (auto& [raw, weak] : connections_) {
          if (auto connection = weak.lock()) connection->CutOff();
        }
      }
      Shutdown();
      EndServing(util::Error{std::string(kServerClosed)});
    });
  });
}

// ---- Server -------------------------------------------------------------------------

class Server::Impl : public ServerCore {
 public:
  using ServerCore::ServerCore;
};

Server::Server(std::string address, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(handler), options)) {}

Server::~Server() = default;

util::Status Server::Bind() { return impl_->Bind(); }
std::uint16_t Server::Port() const { return impl_->Port(); }
util::Status Server::Serve() { return impl_->Serve(); }
util::Status Server::ListenAndServe() { return Serve(); }
void Server::Shutdown() { impl_->Shutdown(); }
void Server::Drain(std::chrono::nanoseconds limit) { impl_->Drain(limit); }
std::size_t Server::CutOff() const { return impl_->CutOff(); }

}  // namespace http
