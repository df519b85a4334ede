#pragma once
#include <string>
#include <string_view>

namespace util {

// The SHA-256 digest of `data` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view data);

}  // namespace util
