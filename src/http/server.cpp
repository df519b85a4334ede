#include "http/server.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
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

#include "http/connection.hpp"
#include "http/io_lane.hpp"
#include "util/host_port.hpp"
#include "util/log.hpp"

namespace http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kServerClosed = "http: Server closed";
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

}  // namespace

// Everything of a Server; connections refer to it.
class Server::Impl final : public ConnectionHost {
 public:
  Impl(std::string address, Handler handler, ServerOptions options)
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

  ~Impl();

  util::Status Bind();
  std::uint16_t Port() const { return port_; }
  util::Status Serve();
  void Shutdown();
  void Drain(std::chrono::nanoseconds limit);
  std::size_t CutOff() const { return cut_off_.load(); }

  // Used by connections.
  const Handler& handler() const override { return handler_; }
  const ServerOptions& options() const override { return options_; }
  bool closing() const override {
    return closed_.load(std::memory_order_relaxed) || draining_.load(std::memory_order_relaxed);
  }
  const std::atomic<bool>& draining() const override { return draining_; }
  void Register(const std::shared_ptr<Connection>& connection);
  void Unregister(Connection* connection) override;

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

// ---- Server::Impl ------------------------------------------------------------------

Server::Impl::~Impl() {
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

std::vector<std::unique_ptr<IoLane>> Server::Impl::MakeLanes() {
  std::vector<std::unique_ptr<IoLane>> lanes;
  unsigned count = UsableCpus();
  for (unsigned i = 0; i < count; ++i) lanes.push_back(std::make_unique<IoLane>());
  return lanes;
}

std::vector<IoLane*> Server::Impl::LanePointers(const std::vector<std::unique_ptr<IoLane>>& lanes) {
  std::vector<IoLane*> pointers;
  for (const auto& lane : lanes) pointers.push_back(lane.get());
  return pointers;
}

util::Status Server::Impl::Bind() {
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

util::Status Server::Impl::Serve() {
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

void Server::Impl::Shutdown() {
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

IoLane& Server::Impl::NextLane() {
  next_lane_ = (next_lane_ + 1) % lanes_.size();
  return *lanes_[next_lane_];
}

void Server::Impl::Accept() {
  IoLane& lane = NextLane();
  acceptor_.async_accept(net::make_strand(lane.context()),
                         [this, &lane](const error_code& ec, tcp::socket socket) {
                           OnAccept(ec, lane, std::move(socket));
                         });
}

void Server::Impl::OnAccept(const error_code& ec, IoLane& lane, tcp::socket socket) {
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

void Server::Impl::AcceptWaiting() {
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

void Server::Impl::StartConnection(IoLane& lane, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(*this, lane, std::move(socket));
  Register(connection);
  net::dispatch(connection->socket_executor(), [connection] { connection->Start(); });
}

void Server::Impl::EndServing(util::Status result) {
  std::lock_guard lock(mutex_);
  if (!serve_result_) serve_result_ = std::move(result);
  ended_.notify_all();
}

void Server::Impl::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.emplace(connection.get(), connection);
  if (closed_) connection->Stop();
}

void Server::Impl::Unregister(Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (draining_ && connections_.empty() && !serve_result_) {
    serve_result_ = util::Error{std::string(kServerClosed)};
    ended_.notify_all();
  }
}

void Server::Impl::Drain(std::chrono::nanoseconds limit) {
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
