#pragma once
// The dates of HTTP header fields (Date, Last-Modified, If-Modified-Since...).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// HTTP dates at the resolution of one second.
using HttpTime = std::chrono::sys_seconds;

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(HttpTime time);

// Accepts the three forms that HTTP recipients must accept: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Anything else gives nullopt.
std::optional<HttpTime> ParseHTTPDate(std::string_view text);

}  // namespace http
