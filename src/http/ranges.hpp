#pragma once
// Byte ranges: the Range header's parser (a free function, so that tests and fuzz
// targets can call it on its own) and the 206 answer, single part or multipart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"

namespace http {

// One byte range of a representation: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Kind {
    kIgnore,          // malformed, another unit, or too many ranges: send the whole file
    kUnsatisfiable,   // well-formed but no range overlaps the file: 416
    kSatisfiable,     // `ranges` holds what to send, in the order to send it
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges;
};

// More ranges than this in one header are not served part by part.
inline constexpr std::size_t kMaxRanges = 100;

// Parses a Range header value ("bytes=0-99,-500,1000-") against a file of `size` bytes.
// Ranges reaching past the end are shortened; ranges that overlap or touch are merged
// (then sorted by start), otherwise the request's order is kept.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// Answers 206 with `ranges` of the open file `fd` of `size` bytes and type `type`: one
// range as the body itself, several as "multipart/byteranges" parts.
void ServeRanges(ResponseWriter& w, int fd, std::uint64_t size, const std::string& type,
                 const std::vector<ByteRange>& ranges);

}  // namespace http
