#pragma once
// The one process-wide logger: standard error, every line prefixed with the local
// date and time as "YYYY/MM/DD HH:MM:SS ", written whole with one write call.
#include <string>
#include <string_view>

namespace util::log {

// Appends outside text (a request's target, a typed name) for a log line: quotes,
// backslashes and control bytes as \xHH, and every byte beyond ASCII too unless
// `keep_non_ascii`, so that no such text can end the line or forge a field.
void AppendEscaped(std::string& out, std::string_view text, bool keep_non_ascii = false);

void Line(std::string_view message);

// For every line that traffic from outside can set off, so that a flood of requests
// cannot flood the log: writes `message` like Line, at most once a second per `key`.
// The first line of a key is always written in full; lines of the same key within the
// second after it are only counted, and when the second is over the count is written
// as "... 34,512 more like this in the last 1.0 s". The next line after that is written
// in full again. `key` names the kind of line, usually the fixed text it begins with
// ("WikiAthenticator.Find:"), so that lines that differ in their details count as one
// kind; it must not hold request data.
void Limited(std::string_view key, std::string_view message);

// Tests: forget every key's second, so that the next line of each is written in full.
void ResetLimitsForTest();

// Writes the line and ends the process with exit status 1, with no further clean-up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace util::log
