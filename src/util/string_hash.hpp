#pragma once
// A hash for maps keyed by std::string that are looked up with a std::string_view (or a
// string literal) without building a std::string first. Use it with std::equal_to<>:
//   std::unordered_map<std::string, T, util::StringHash, std::equal_to<>>
#include <cstddef>
#include <functional>
#include <string_view>

namespace util {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace util
