#pragma once
// Lexical path handling with "/" as the separator; nothing here touches the file system.
#include <string>
#include <string_view>

namespace util::path {

// Clean: runs of slashes become one, "." segments vanish, ".." removes the segment
// before it (".." right after the root is dropped, a leading ".." of a relative path
// stays), and a trailing slash is removed. An empty path cleans to ".".
std::string Clean(std::string_view p);

// Join: the non-empty elements joined with "/" and cleaned; an empty first element
// yields the second alone, cleaned. Joining nothing but empty elements gives "".
std::string Join(std::string_view a, std::string_view b);

// The last element of a path ("base/default.tmpl" gives "default.tmpl").
std::string_view Base(std::string_view p);

}  // namespace util::path
