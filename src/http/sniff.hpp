#pragma once
// Content-type detection by the WHATWG MIME sniffing rules, as a server applies them to
// a body that came without a type: looks at no more than the first 512 bytes and always
// gives a type ("application/octet-stream" when nothing else fits).
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLength = 512;

std::string_view DetectContentType(std::string_view data);

}  // namespace http
