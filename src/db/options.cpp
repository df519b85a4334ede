/*
 * Splits address text into host and port, and answers whichever check fails with the same error,
 * which quotes the whole text.
 */
#include "db/options.hpp"

#include "util/host_port.hpp"

namespace db {

util::Result<Address> ParseAddress(std::string_view text) {
  auto invalid = [&] { return util::MakeError("invalid database address \"" + std::string(text) + "\""); };
  const auto split = util::SplitHostPort(text);
  if (!split || split->host.empty()) return invalid();
  // An IPv6 host needs its brackets.
  if (!text.starts_with('[') && split->host.find(':') != std::string_view::npos) return invalid();
  const auto port = util::ParsePort(split->port);
  // Port 0 is refused here even when it parses.
  if (!port || *port == 0) return invalid();
  return Address{std::string(split->host), *port};
}

}  // namespace db
