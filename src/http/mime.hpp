#pragma once
// Content types by file name.
#include <string>
#include <string_view>

namespace http {

// The content type for a file name's extension (case-insensitive): a built-in table of
// the web's common types first, then the system's /etc/mime.types. Empty when unknown.
std::string TypeByExtension(std::string_view file_name);

}  // namespace http
