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

// `bytes` bytes from the secure random source in hexadecimal. A source that fails would
// make guessable tokens: the process ends with a fatal log line instead.
std::string RandomHex(std::size_t bytes);

// True when `text` has the form RandomHex(bytes) gives: 2 * bytes lower-case hex digits.
bool IsRandomHex(std::string_view text, std::size_t bytes);

}  // namespace util
