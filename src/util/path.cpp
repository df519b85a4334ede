#include "util/path.hpp"

#include <vector>

namespace util::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> segments;
  std::size_t leading_dotdots = 0;  // ".." segments that a relative path cannot drop
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view seg = p.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (segments.size() > leading_dotdots) {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
        ++leading_dotdots;
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k) out.push_back('/');
    out.append(segments[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return Clean(joined);
}

std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

}  // namespace util::path
