#pragma once
// Case mapping of the ASCII letters alone: for protocol text (header names, media types,
// URL schemes, HTML names), where every other byte stands as it is.
namespace util::ascii {

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace util::ascii
