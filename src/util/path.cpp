/*
 * Normalises and joins slash-separated paths purely as text. Clean and Join first try IsClean, a
 * scan that allocates nothing, and the path is rebuilt from a list of segments only when that scan
 * refuses it. Base returns a view into its argument, whose storage must outlive the result.
 */
#include "util/path.hpp"

#include <vector>

namespace util::path {

namespace {

// True when Clean would return `p` unchanged: no empty, "." or ".." segment and no
// slash at the end, other than the root itself.
bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t start = p.front() == '/' ? 1 : 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view segment = p.substr(start, end - start);
    // A leading ".." is refused too, although Clean may keep it: "../a" merely takes the longer
    // way and comes out the same.
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (IsClean(p)) return std::string(p);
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
      // For "../a/../..", "a" is pushed and popped; then one segment and one leading ".." are
      // left, so the last ".." is pushed, giving "../..".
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
  // Segments can cancel out: "a/.." leaves nothing, while "/a/.." still holds its "/".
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
  if (IsClean(joined)) return joined;
  return Clean(joined);
}

std::string_view Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // Without the size test "/" would give an empty name instead of itself.
  if (slash == std::string_view::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

}  // namespace util::path
