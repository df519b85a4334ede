#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// Fills `out` from the operating system's secure random source; returns how many bytes
// were filled (fewer only when the source fails).
std::size_t SecureRandom(unsigned char* out, std::size_t length);

// Lower-case hexadecimal, two digits a byte, most significant nibble first.
std::string HexEncode(const unsigned char* data, std::size_t length);

}  // namespace util
