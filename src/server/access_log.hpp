#pragma once
// The access log: one line per answered request, in the combined log format or as JSON
// lines, to standard error, standard output or a file (reopened for log rotation).
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/server.hpp"
#include "util/error.hpp"

namespace server {

// Peers whose X-Forwarded-For header names the client: addresses and networks
// ("127.0.0.1", "::1", "10.0.0.0/8"), separated by commas or spaces.
class TrustedProxies {
 public:
  static util::Result<TrustedProxies> Parse(std::string_view list);

  bool Trusts(const boost::asio::ip::address& address) const;
  // The client's address for a request from `remote` ("ip:port") with these
  // X-Forwarded-For values: the peer itself unless it is trusted; else the header's
  // addresses from the right, skipping trusted ones, up to the first untrusted one.
  // A value that is no address ends the walk at the address right of it.
  std::string ClientAddress(std::string_view remote, const std::vector<std::string_view>& forwarded) const;

 private:
  struct Network {
    boost::asio::ip::address address;
    unsigned prefix = 0;  // bits compared
  };
  std::vector<Network> networks_;
};

// Paths under `prefix` (lower case, matched as the router matches its prefixes) carry a
// secret after it, such as a reader's feed token: their lines show the prefix and
// "[hidden]" in place of the rest of the target. Called at start-up, before serving.
void HideInAccessLog(std::string prefix);

class AccessLog {
 public:
  enum class Format { kCombined, kJson };

  // "combined" (also when empty) or "json"; anything else is an error naming log.format.
  static util::Result<Format> ParseFormat(const std::string& name);

  // `destination` is "stderr", "stdout" or a file's path (opened for appending);
  // `format` as ParseFormat takes it.
  static util::Result<std::unique_ptr<AccessLog>> Open(const std::string& destination,
                                                       const std::string& format,
                                                       const std::string& trusted_proxies);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Writes one line with one write call; from any thread.
  void Write(const http::AccessRecord& record);
  // The line for a record answered at `now` (seconds since 1970), with its newline.
  std::string Line(const http::AccessRecord& record, std::int64_t now) const;

  bool is_file() const { return !path_.empty(); }
  // Opens the file's path anew (after a rotation moved the old file away).
  util::Status Reopen();

 private:
  AccessLog(Format format, TrustedProxies proxies, std::string path, int fd);

  const Format format_;
  const TrustedProxies proxies_;
  const std::string path_;  // empty for standard error and standard output
  std::shared_mutex mutex_;  // writers share it; Reopen takes it alone
  int fd_;
};

}  // namespace server
