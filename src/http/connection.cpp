#include "http/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "util/log.hpp"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

Deadline After(Clock::time_point now, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return kNoDeadline;
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

Deadline After(std::chrono::nanoseconds timeout) { return After(Clock::now(), timeout); }

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The path and query of a request target, still percent-encoded. False when the target
// is not a usable URL.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  path = {};
  query = {};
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
  return true;
}

// The target's path, percent-decoded; none when the target is not a usable URL or its
// path holds a broken percent-escape.
std::optional<std::string> TargetPath(std::string_view target) {
  std::string_view path, query;
  if (!SplitTarget(target, path, query)) return std::nullopt;
  // A path without a percent sign decodes to itself.
  if (path.find('%') == std::string_view::npos) return std::string(path);
  return PathUnescape(path);
}

// Fills the path and query of the request from its target. False when the target is
// not a usable URL or its path holds a broken percent-escape.
bool ParseTarget(Request& request) {
  std::string_view path, query;
  if (!SplitTarget(request.target, path, query)) return false;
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

// The request header map of this thread's last finished request, for the next one's
// fields (the response's map is kept the same way, by ConnectionWriter).
thread_local Headers spare_request_header;

}  // namespace

Connection::Connection(ConnectionHost& server, IoLane& lane, tcp::socket socket)
    : server_(server),
      lane_(lane),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(server.options().max_header_bytes + kReadBufferSlack) {}

void Connection::Start() {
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
  request_start_ = Clock::now();
  SetDeadline(After(request_start_, options().read_timeout));
  DoReadHeader();
}

void Connection::Stop() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->Abort(); });
}

void Connection::CutOff() {
  std::lock_guard lock(fd_mutex_);
  if (live_fd_ >= 0) ::shutdown(live_fd_, SHUT_RDWR);
}

void Connection::StopIfIdle() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->Abort();
  });
}

// ---- deadline -------------------------------------------------------------------
// One timer serves every phase. Moving the deadline later needs no timer change:
// the timer wakes at the old time, sees the new deadline and waits again.

void Connection::SetDeadline(Deadline deadline) {
  deadline_ = deadline;
  if (timer_waiting_ && timer_.expiry() <= deadline_) return;
  timer_.expires_at(deadline_);  // cancels a wait that is pending
  timer_waiting_ = true;
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void Connection::OnTimer(const error_code& ec) {
  if (ec == net::error::operation_aborted) return;  // replaced or closed
  timer_waiting_ = false;
  if (closed_) return;
  if (Clock::now() >= deadline_) {
    Abort();
    return;
  }
  SetDeadline(deadline_);
}

void Connection::Abort() {
  if (closed_) return;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

// ---- reading --------------------------------------------------------------------

void Connection::DoReadIdle() {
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
                            self->OnReadIdle(ec, n);
                          });
}

// A request head that came whole with the first read is parsed and handled here,
// without another trip through the read operation and the lane's queue. (Pipelined
// requests go through DoReadHeader, which queues the parse, so that a buffer full of
// them neither nests calls nor holds the lane.)
void Connection::OnReadIdle(const error_code& ec, std::size_t n) {
  idle_ = false;
  if (ec) return Close();
  buffer_.commit(n);
  // The read time-out counts from the request's first byte.
  request_start_ = Clock::now();
  SetDeadline(After(request_start_, options().read_timeout));
  StartParser();
  ParseHead();
}

void Connection::StartParser() {
  parser_ = std::make_unique<RequestParser>();
  parser_->request().header = std::move(spare_request_header);
  parser_->body_limit(options().max_body_bytes);
  head_bytes_ = 0;
  version_scanned_ = 0;
  version_checked_ = false;
}

void Connection::DoReadHeader() {
  StartParser();
  if (buffer_.size() == 0) return DoReadMoreHead();
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->ParseHead(); });
}

// Hands the buffered bytes of the request head to the parser. The header limit counts
// every byte of the head, from the request line's first: the parser is never offered
// more than what is left of it, since it counts only from where each call starts and
// keeps no count of the lines it took in earlier calls.
void Connection::ParseHead() {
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
  if (ec == bhttp::error::need_more) return DoReadMoreHead();
  OnHeader(ec);
}

void Connection::DoReadMoreHead() {
  const std::size_t room = beast::read_size(buffer_, 65536);
  if (room == 0) return OnHeader(bhttp::error::header_limit);
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->OnReadMoreHead(ec, n);
  });
}

void Connection::OnReadMoreHead(const error_code& ec, std::size_t n) {
  if (ec) return OnReadError(ec);
  // The first bytes of a connection's first request: its time counts from here (its
  // read time-out from the accept), so that a browser's idle pre-connection is not
  // taken for a slow request.
  if (head_bytes_ == 0 && buffer_.size() == 0 && n > 0) request_start_ = Clock::now();
  buffer_.commit(n);
  ParseHead();
}

// A request line of a later HTTP/1 minor version ("HTTP/1.2") is read as HTTP/1.1,
// the highest this server speaks: the parser itself knows only 1.0 and 1.1. Runs
// before the parser has taken the request line, which it takes only whole.
void Connection::MendVersion() {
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

void Connection::OnHeader(const error_code& ec) {
  if (ec) return OnReadError(ec);
  // This server is no proxy: a tunnel is never opened.
  if (parser_->method() == bhttp::verb::connect) return DoWriteError(501, "Not Implemented");
  const int version = parser_->request().version;
  // HTTP/1.1 names its host exactly once; a value that is no single host name could be
  // read as another host by a party in front.
  if ((version >= 11 && parser_->host_fields() != 1) || parser_->host_fields() > 1 ||
      (parser_->host_fields() == 1 && !ValidHost(parser_->host()))) {
    return DoWriteError(400, "Bad Request");
  }
  if (parser_->has_transfer_encoding()) {
    // Two framings at once is how requests are smuggled past proxies; HTTP/1.0 has
    // no transfer codings, so its framing cannot be trusted either.
    if (parser_->content_length_fields() > 0 || version < 11) return DoWriteError(400, "Bad Request");
    if (!parser_->chunked() || !OnlyChunked(parser_->transfer_encoding())) {
      return DoWriteError(501, "Not Implemented");
    }
  }
  // A body longer than its path takes is refused before any of it is read (and before a
  // 100 Continue invites it).
  if (options().body_limit && !parser_->is_done()) {
    if (const auto path = TargetPath(parser_->request().target)) {
      const std::uint64_t limit = std::min(options().max_body_bytes, options().body_limit(*path));
      const auto announced = parser_->content_length();
      if (announced && *announced > limit) return DoWriteError(413, "Request Entity Too Large");
      parser_->body_limit(limit);
    }
  }
  if (const auto& expect = parser_->expect()) {
    if (!EqualsIgnoreCase(*expect, "100-continue")) {
      return DoWriteError(417, "Expectation Failed");
    }
    if (parser_->request().version >= 11 && !parser_->is_done()) return DoWriteContinue();
  }
  if (parser_->is_done()) return Dispatch();
  DoReadBody();
}

void Connection::DoWriteContinue() {
  net::async_write(socket_, net::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWriteContinue(ec); });
}

void Connection::OnWriteContinue(const error_code& ec) {
  if (ec) return Close();
  DoReadBody();
}

void Connection::DoReadBody() {
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnReadBody(ec); });
}

void Connection::OnReadBody(const error_code& ec) {
  if (ec) return OnReadError(ec);
  Dispatch();
}

void Connection::OnReadError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return DoWriteError(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return DoWriteError(413, "Request Entity Too Large");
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
  DoWriteError(400, "Bad Request");
}

// ---- handling -------------------------------------------------------------------

void Connection::Dispatch() {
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
    return DoWriteError(400, "Bad Request", &refused);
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

void Connection::RunHandler() {
  bool keep_alive = false;
  // The router may replace the method (X-Method); the log shows the request line's.
  if (options().access_log) request_method_ = exchange_->request.method;
  const Deadline write_deadline = deadline_;
  lane_.EnterHandler();
  try {
    server_.handler()(*exchange_->writer, exchange_->request);
    keep_alive = exchange_->writer->Finish();
    // The answer did not get out, and the client sees the connection close: say so,
    // rather than let it vanish.
    if (exchange_->writer->failed() && write_deadline != kNoDeadline && Clock::now() >= write_deadline) {
      LogOverrun(write_deadline);
    }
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

void Connection::OnResponseDone(bool keep_alive) {
  KeepSpare(exchange_->request.header, spare_request_header);
  exchange_.reset();
  if (closed_) return;
  if (!keep_alive || server_.closing()) return CloseGracefully();
  if (buffer_.size() > 0) {
    // A pipelined request is already here.
    request_start_ = Clock::now();
    SetDeadline(After(request_start_, options().read_timeout));
    return DoReadHeader();
  }
  DoReadIdle();
}

void Connection::LogOverrun(Deadline write_deadline) {
  const Request& request = exchange_->request;
  const auto limit = std::chrono::duration<double>(options().write_timeout).count();
  const auto took = std::chrono::duration<double>(Clock::now() - write_deadline).count() + limit;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f s, past the write time-out of %g s", took, limit);
  std::string line = "http: the handler for ";
  util::log::AppendEscaped(line, request.method);
  line += " ";
  util::log::AppendEscaped(line, request.path);
  line += " from " + remote_ + " took " + seconds + "; its answer was lost";
  util::log::Limited("http: the handler for", line);
}

void Connection::LogAccess(std::string_view method, const Request& request, int status, std::uint64_t body_bytes) {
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
void Connection::DoWriteError(int status, std::string_view reason, const Request* request) {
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
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnWriteError(ec); });
}

void Connection::OnWriteError(const error_code& ec) {
  if (ec) return Close();
  CloseGracefully();
}

// ---- closing --------------------------------------------------------------------

void Connection::CloseGracefully() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetDeadline(Clock::now() + kLingerTime);
  buffer_.clear();
  DoLinger();
}

// Reads and drops what the client still sends, until it closes or the linger time ends.
void Connection::DoLinger() {
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnLinger(ec); });
}

void Connection::OnLinger(const error_code& ec) {
  if (ec) return Close();
  DoLinger();
}

void Connection::Close() {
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

}  // namespace http
