/*
 * Turns answered requests into access log lines and appends them to a file, standard error or
 * standard output. Open checks the format and the proxy list before it touches the destination.
 * For each request, Write has Line build the text, with the client's address worked out from the
 * peer and its X-Forwarded-For values, and then sends it to the descriptor. Writers share the
 * mutex, while Reopen takes it alone to swap the descriptor. The prefixes of paths to hide are
 * process-wide and not locked, so they have to be registered before requests are served.
 */
#include "server/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace server {
namespace {

namespace ip = boost::asio::ip;

// v4-mapped IPv6 addresses compare as the IPv4 address they carry.
ip::address Plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The error_code overload reports bad text without throwing. Configured networks, peers and
// forwarded hops all pass through here, so they compare in the same plain form.
std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Plain(address);
}

// The address part of "ip:port" or "[ip]:port".
std::string_view HostOf(std::string_view remote) {
  // "[::1]:80" has its bracket at index 4, so the three characters from index 1 remain: "::1".
  // Without brackets the last colon is taken as the start of the port.
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  auto colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered; the next round sends the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Request bytes for a combined line: quotes, backslashes, control characters and
// everything beyond ASCII as \xHH, so that no request can end the line or a field.
using util::log::AppendEscaped;

// An absent header gives an empty string, which Line shows as "-" in the combined format and as ""
// in JSON.
std::string HeaderValue(const http::AccessRecord& record, std::string_view name) {
  if (!record.header) return {};
  auto value = record.header->Get(name);
  return value ? std::string(*value) : std::string();
}

std::string Protocol(int version) { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

std::string Seconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(duration).count());
  return text;
}

}  // namespace

// ---- TrustedProxies ----------------------------------------------------------------

util::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies proxies;
  while (!list.empty()) {
    const auto end = list.find_first_of(", \t");
    std::string_view item = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    // In "a, b" the comma ends one item and the space after it ends an empty one, which is skipped
    // here.
    if (item.empty()) continue;
    std::string_view address_text = item;
    std::optional<unsigned> prefix;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      address_text = item.substr(0, slash);
      unsigned bits = 0;
      auto digits = item.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      // The digits must fill the whole rest of the item: "/8x" stops early, while "/", "/-1" and
      // an overflowing number are errors as well.
      if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
        return util::Error{"log.trustedProxies: \"" + std::string(item) + "\" is no address or network"};
      }
      prefix = bits;
    }
    auto address = ParseAddress(address_text);
    // A bare address gets the full width and so matches only itself. A v4-mapped network has
    // already become IPv4 here, so its prefix may be at most 32.
    const unsigned width = address && address->is_v4() ? 32 : 128;
    if (!address || (prefix && *prefix > width)) {
      return util::Error{"log.trustedProxies: \"" + std::string(item) + "\" is no address or network"};
    }
    proxies.networks_.push_back({*address, prefix.value_or(width)});
  }
  return proxies;
}

bool TrustedProxies::Trusts(const ip::address& candidate) const {
  const ip::address address = Plain(candidate);
  for (const auto& network : networks_) {
    // Addresses of different families never match; mapped ones were made IPv4 on both sides
    // beforehand.
    if (network.address.is_v4() != address.is_v4()) continue;
    std::array<unsigned char, 16> a{}, b{};
    std::size_t size = 4;
    if (address.is_v4()) {
      auto x = address.to_v4().to_bytes(), y = network.address.to_v4().to_bytes();
      std::copy(x.begin(), x.end(), a.begin());
      std::copy(y.begin(), y.end(), b.begin());
    } else {
      auto x = address.to_v6().to_bytes(), y = network.address.to_v6().to_bytes();
      std::copy(x.begin(), x.end(), a.begin());
      std::copy(y.begin(), y.end(), b.begin());
      size = 16;
    }
    unsigned bits = network.prefix;
    bool same = true;
    for (std::size_t i = 0; i < size && bits > 0 && same; ++i) {
      const unsigned take = std::min(bits, 8u);
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
      same = (a[i] & mask) == (b[i] & mask);
      bits -= take;
    }
    if (same) return true;
  }
  return false;
}

std::string TrustedProxies::ClientAddress(std::string_view remote,
                                          const std::vector<std::string_view>& forwarded) const {
  const std::string_view host = HostOf(remote);
  auto peer = ParseAddress(host);
  if (!peer) return std::string(host);
  // Anyone can send X-Forwarded-For, so it counts only when the direct peer is a trusted proxy.
  if (!Trusts(*peer) || forwarded.empty()) return peer->to_string();
  // The entries of every X-Forwarded-For field, in order.
  std::vector<std::string_view> hops;
  for (std::string_view value : forwarded) {
    while (true) {
      const auto comma = value.find(',');
      hops.push_back(Trim(value.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  ip::address client = *peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto hop = ParseAddress(*it);
    if (!hop) break;
    client = *hop;
    if (!Trusts(client)) break;
  }
  return client.to_string();
}

// ---- AccessLog ---------------------------------------------------------------------

AccessLog::AccessLog(Format format, TrustedProxies proxies, std::string path, int fd)
    : format_(format), proxies_(std::move(proxies)), path_(std::move(path)), fd_(fd) {}

AccessLog::~AccessLog() {
  // The standard streams belong to the process and stay open.
  if (is_file() && fd_ >= 0) ::close(fd_);
}

util::Result<AccessLog::Format> AccessLog::ParseFormat(const std::string& name) {
  if (name.empty() || name == "combined") return Format::kCombined;
  if (name == "json") return Format::kJson;
  return util::Error{"log.format: \"" + name + "\" is neither \"combined\" nor \"json\""};
}

util::Result<std::unique_ptr<AccessLog>> AccessLog::Open(const std::string& destination,
                                                         const std::string& format_name,
                                                         const std::string& trusted_proxies) {
  auto format = ParseFormat(format_name);
  if (!format.ok()) return format.error();
  auto proxies = TrustedProxies::Parse(trusted_proxies);
  if (!proxies.ok()) return proxies.error();
  std::string path;
  int fd;
  if (destination == "stderr") {
    fd = STDERR_FILENO;
  } else if (destination == "stdout") {
    fd = STDOUT_FILENO;
  } else {
    path = destination;
    // O_APPEND puts each write at the file's current end, also when another process appends to it.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return util::Error{"log.access: cannot open " + path + ": " + std::strerror(errno)};
  }
  return std::unique_ptr<AccessLog>(new AccessLog(*format, std::move(proxies).value(), std::move(path), fd));
}

util::Status AccessLog::Reopen() {
  if (!is_file()) return std::nullopt;
  // Opened before the lock is taken, so writers don't wait for it and a failure leaves the old
  // descriptor in use. The exclusive lock then waits for running writes, so none can hit a closed
  // or reused descriptor number.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return util::Error{"cannot open " + path_ + ": " + std::strerror(errno)};
  std::unique_lock lock(mutex_);
  ::close(fd_);
  fd_ = fd;
  return std::nullopt;
}

namespace {

std::vector<std::string>& HiddenPrefixes() {
  static std::vector<std::string> prefixes;
  return prefixes;
}

// The target as a line shows it.
std::string LoggedTarget(std::string_view target) {
  // Matching uses the decoded, lower-cased path, so escapes or capitals can't get round a prefix.
  // With "/feed/" hidden, "/Feed/abc?x=1" is logged as "/feed/[hidden]", query dropped. A path
  // that can't be decoded is matched as it came.
  if (HiddenPrefixes().empty()) return std::string(target);
  const std::string_view path = target.substr(0, target.find('?'));
  const auto decoded = http::PathUnescape(path);
  const std::string lower = util::unicode::ToLower(decoded ? *decoded : std::string(path));
  for (const std::string& prefix : HiddenPrefixes()) {
    if (lower.size() > prefix.size() && lower.starts_with(prefix)) return prefix + "[hidden]";
  }
  return std::string(target);
}

}  // namespace

void HideInAccessLog(std::string prefix) { HiddenPrefixes().push_back(std::move(prefix)); }

// Reads only members that are const after construction, so it needs no lock.
std::string AccessLog::Line(const http::AccessRecord& record, std::int64_t now) const {
  const std::string target = LoggedTarget(record.target);
  const std::string client = proxies_.ClientAddress(
      record.remote, record.header ? record.header->Values("X-Forwarded-For") : std::vector<std::string_view>{});
  const std::time_t when = static_cast<std::time_t>(now);
  std::tm local{};
  localtime_r(&when, &local);
  const std::string referer = HeaderValue(record, "Referer");
  const std::string agent = HeaderValue(record, "User-Agent");
  char stamp[64];
  if (format_ == Format::kJson) {
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    nlohmann::ordered_json line = {
        {"time", stamp},
        {"remote", client},
        {"method", std::string(record.method)},
        {"target", target},
        {"protocol", Protocol(record.version)},
        {"status", record.status},
        {"bytes", record.body_bytes},
        {"duration", std::chrono::duration<double>(record.duration).count()},
        {"referer", referer},
        {"user_agent", agent},
    };
    // Indent -1 keeps the object on one line, and non-ASCII characters are escaped. The replace
    // handler matters because request bytes may be invalid UTF-8, on which dump would otherwise
    // throw.
    return line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string line;
  line.reserve(160 + target.size() + referer.size() + agent.size());
  line += client;
  line += " - - [";
  line += stamp;
  line += "] \"";
  // Without a method there is no request line to show, so "-" stands for the whole quoted field.
  if (record.method.empty()) {
    line += "-";
  } else {
    AppendEscaped(line, record.method);
    line += ' ';
    AppendEscaped(line, target);
    line += ' ';
    line += Protocol(record.version);
  }
  line += "\" ";
  line += std::to_string(record.status);
  line += ' ';
  line += std::to_string(record.body_bytes);
  line += " \"";
  if (referer.empty()) line += "-";
  AppendEscaped(line, referer);
  line += "\" \"";
  if (agent.empty()) line += "-";
  AppendEscaped(line, agent);
  line += "\" ";
  line += Seconds(record.duration);
  line += '\n';
  return line;
}

void AccessLog::Write(const http::AccessRecord& record) {
  // The line is built before locking, so the lock is held for the write alone.
  const std::string line = Line(record, static_cast<std::int64_t>(std::time(nullptr)));
  std::shared_lock lock(mutex_);
  WriteAll(fd_, line);
}

}  // namespace server
