#pragma once
// Unicode case conversion of UTF-8 text, character by character (simple case mapping).
// Bytes that are not well-formed UTF-8 are copied unchanged.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace util::unicode {

std::string ToLower(std::string_view utf8);
std::string ToUpper(std::string_view utf8);

// The number of characters (code points) in `utf8`, or none when it is not well-formed
// UTF-8 (overlong forms, surrogates and code points beyond U+10FFFF included).
std::optional<std::size_t> CountCharacters(std::string_view utf8);

}  // namespace util::unicode
