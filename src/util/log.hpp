#pragma once
// The one process-wide logger: standard error, every line prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ", written whole with one write call.
#include <string_view>

namespace util::log {

void Line(std::string_view message);

// Writes the line and ends the process with exit status 1, with no further clean-up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace util::log
