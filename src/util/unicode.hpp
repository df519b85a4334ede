#pragma once
// Unicode case conversion of UTF-8 text, character by character (simple case mapping).
// Bytes that are not well-formed UTF-8 are copied unchanged.
#include <string>
#include <string_view>

namespace util::unicode {

std::string ToLower(std::string_view utf8);
std::string ToUpper(std::string_view utf8);

}  // namespace util::unicode
