#pragma once
// Identifiers for new records: 24 lower-case hexadecimal digits, the wall clock's
// nanoseconds since 1970 (big-endian, 8 bytes) followed by 4 secure random bytes.
#include <chrono>
#include <functional>
#include <string>

namespace router::generate {

std::string ID();

// The identifier for a given moment (the random part still drawn afresh).
std::string IDAt(std::chrono::system_clock::time_point now);

}  // namespace router::generate
