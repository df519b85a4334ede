#pragma once
// "host:port" as the configuration spells listening and database addresses.
#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

struct HostPort {
  std::string_view host;  // without the brackets of an IP literal ("[::1]" gives "::1")
  std::string_view port;  // the text after the last colon, as written
};

// Splits `text` at its last colon; a host in brackets loses them. Nothing when there is
// no colon. Host and port may be empty: each caller says what it accepts.
std::optional<HostPort> SplitHostPort(std::string_view text);

// A port number written in decimal digits alone, from 0 to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace util
