/*
 * Reads a Range header into byte ranges that lie within the file, and writes such ranges out as a
 * 206 answer. The parser clips each range to the file's size, drops those beyond it and merges
 * neighbours, so the ranges it returns are never empty and their ends cannot overflow. The writer
 * relies on that when it computes last positions and adds up lengths. Neither keeps state between
 * calls.
 */
#include "http/ranges.hpp"

#include <algorithm>
#include <array>

#include "http/headers.hpp"
#include "util/random.hpp"

namespace http {
namespace {

// The header names the last byte, not the one after it: start 0 and length 100 of 2000 bytes give
// "bytes 0-99/2000". A length of 0 would make the end wrong, so it must be at least 1.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

// The boundary must not occur in the file's data. Random bytes make that practically impossible
// without searching the content.
std::string NewBoundary() {
  std::array<unsigned char, 15> bytes{};
  util::SecureRandom(bytes.data(), bytes.size());
  return util::HexEncode(bytes.data(), bytes.size());
}

}  // namespace

void ServeRanges(ResponseWriter& w, int fd, std::uint64_t size, const std::string& type,
                 const std::vector<ByteRange>& ranges) {
  Headers& h = w.Header();
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    h.Set("Content-Range", ContentRange(r, size));
    h.Set("Content-Type", type);
    h.Set("Content-Length", std::to_string(r.length));
    w.WriteHeader(206);
    if (!w.IsHeadRequest()) w.WriteFile(fd, r.start, r.length);
    return;
  }
  // Each part's header is built before anything is sent, so that the total length is
  // known and the body needs no chunking.
  const std::string boundary = NewBoundary();
  std::vector<std::string> part_headers;
  part_headers.reserve(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a boundary belongs to the delimiter, not to the preceding part's data,
    // so the first part goes without one. These bytes count towards the total like the rest of the
    // header.
    std::string part = i == 0 ? "" : "\r\n";
    part += "--" + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n\r\n";
    total += part.size() + ranges[i].length;
    part_headers.push_back(std::move(part));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  total += closing.size();

  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (w.IsHeadRequest()) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(part_headers[i])) return;
    if (!w.WriteFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  w.Write(closing);
}

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest result;
  header = TrimOWS(header);
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !EqualsIgnoreCase(header.substr(0, equals), "bytes")) {
    return result;
  }
  // Saturating, so that a huge number reads as "beyond any file".
  auto parse_number = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // The test runs before the multiplication, which could wrap. Once at UINT64_MAX the value
      // stays there, while later characters are still checked to be digits.
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    out = value;
    return true;
  };

  std::vector<ByteRange> ranges;
  std::size_t range_count = 0;
  std::string_view set = header.substr(equals + 1);
  while (true) {
    auto comma = set.find(',');
    std::string_view one_range = TrimOWS(set.substr(0, comma));
    if (!one_range.empty()) {
      // Ranges are counted before any is dropped for lying beyond the file, so those use up the
      // limit too. Empty list elements, as in "0-1,,5-6", do not count.
      if (++range_count > kMaxRanges) return RangeRequest{};
      auto dash = one_range.find('-');
      if (dash == std::string_view::npos) return RangeRequest{};
      std::string_view first = one_range.substr(0, dash), last = one_range.substr(dash + 1);
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {  // the last b bytes
        if (!parse_number(last, b)) return RangeRequest{};
        // For a 2000-byte file "-500" gives start 1500, and "-5000" is cut to the whole file.
        // "-0", or an empty file, gives length 0 and adds no range.
        const std::uint64_t length = std::min(b, size);
        if (length > 0) ranges.push_back({size - length, length});
      } else {
        if (!parse_number(first, a)) return RangeRequest{};
        if (last.empty()) {
          b = UINT64_MAX;
        } else if (!parse_number(last, b) || b < a) {
          return RangeRequest{};
        }
        // Being below size means size is at least 1, so size - 1 cannot wrap. With 2000 bytes,
        // "1000-" has b at UINT64_MAX, cut to 1999, and so length 1000.
        if (a < size) ranges.push_back({a, std::min(b, size - 1) - a + 1});
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (range_count == 0) return result;
  if (ranges.empty()) {
    result.kind = RangeRequest::Kind::kUnsatisfiable;
    return result;
  }

  // Overlapping or touching ranges would send bytes twice (or split one run into parts);
  // merge them, which requires sorting.
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : sorted) {
    // Equality catches ranges that only touch: 0-99 ends at offset 100, where 100-149 starts, and
    // they become one of 150 bytes. The max below keeps the longer end when one range lies inside
    // the other.
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& back = merged.back();
      back.length = std::max(back.start + back.length, r.start + r.length) - back.start;
    } else {
      merged.push_back(r);
    }
  }
  result.kind = RangeRequest::Kind::kSatisfiable;
  // Equal counts mean that nothing was merged, so the unsorted list is returned and "500-599,0-99"
  // is still answered with 500-599 first.
  result.ranges = merged.size() == ranges.size() ? std::move(ranges) : std::move(merged);
  return result;
}

}  // namespace http
