#include "db/options.hpp"

#include <charconv>

namespace db {

util::Result<Address> ParseAddress(std::string_view text) {
  auto invalid = [&] { return util::MakeError("invalid database address \"" + std::string(text) + "\""); };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();  // an IPv6 host needs its brackets
  }
  if (host.empty() || port_text.empty()) return invalid();
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return invalid();
  }
  return Address{std::string(host), static_cast<std::uint16_t>(port)};
}

}  // namespace db
