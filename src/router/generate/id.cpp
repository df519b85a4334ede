/*
 * Builds record IDs whose text order follows the clock, as the time's bytes come first.
 */
#include "router/generate/id.hpp"

#include <array>
#include <cstdint>

#include "util/random.hpp"

namespace router::generate {

std::string IDAt(std::chrono::system_clock::time_point now) {
  std::array<unsigned char, 12> bytes{};
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  // The highest byte goes first: i = 0 shifts by 56, i = 7 by 0.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (56 - 8 * i));
  // A failing random source is not reported: unfilled bytes stay zero.
  util::SecureRandom(bytes.data() + 8, 4);
  return util::HexEncode(bytes.data(), bytes.size());
}

std::string ID() { return IDAt(std::chrono::system_clock::now()); }

}  // namespace router::generate
