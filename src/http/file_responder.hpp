#pragma once
// Answers a request with one file of the local file system: content type, modification
// time, conditional requests and byte ranges. The file streams from disk through
// ResponseWriter::WriteFile, so memory stays flat however large the file is.
//
// The header parsers are free functions so that tests and fuzz targets can call them
// on their own.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

// What a static route adds to the answers of the file responder.
struct FileOptions {
  // The Cache-Control value of 200, 206 and 304 answers; none when empty.
  std::string cache_control;
  // Serves `path`.br or `path`.gz in place of `path` to a client that accepts that
  // coding (br first), with the original's type, Content-Encoding and
  // "Vary: Accept-Encoding". Only for files whose type comes from their extension.
  bool precompressed = true;
  // How long what a look-up of a path found (a file, a folder, nothing) is trusted before
  // the path is looked up again; zero looks it up for every request.
  std::chrono::nanoseconds lookup_valid{0};
};

// Every answer of the file responder for a file carries an entity tag made of the
// file's inode, size and modification time: "Strong" for If-Match, If-None-Match and
// If-Range comparisons.
std::string EntityTag(std::uint64_t inode, std::uint64_t size, std::int64_t mtime_seconds,
                      std::int64_t mtime_nanoseconds);

// Serves the file at `path` (absolute, or relative to the working directory). A request
// path ending in "/index.html" is redirected to "./" instead. If the file cannot be
// opened, answers with a plain-text 404, 403 or 500 according to the reason.
void ServeFile(ResponseWriter& w, const Request& req, const std::string& path);

// ServeFile for a route that declines what is not there: when `path` names no entry
// (or one that cannot be looked up) or a directory, writes nothing and returns false;
// otherwise answers exactly as ServeFile and returns true.
bool ServeFileIfPresent(ResponseWriter& w, const Request& req, const std::string& path,
                        const FileOptions& options = {});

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

// More range specs than this in one header are not served part by part.
inline constexpr std::size_t kMaxRanges = 100;

// Parses a Range header value ("bytes=0-99,-500,1000-") against a file of `size` bytes.
// Ranges reaching past the end are shortened; ranges that overlap or touch are merged
// (then sorted by start), otherwise the request's order is kept.
RangeRequest ParseRange(std::string_view header, std::uint64_t size);

// HTTP dates at the resolution of one second.
using HttpTime = std::chrono::sys_seconds;

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(HttpTime time);

// Accepts the three forms that HTTP recipients must accept: IMF-fixdate, the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994"). Anything else gives nullopt.
std::optional<HttpTime> ParseHTTPDate(std::string_view text);

// The content type for a file name's extension (case-insensitive): a built-in table of
// the web's common types first, then the system's /etc/mime.types. Empty when unknown.
std::string TypeByExtension(std::string_view fileName);

}  // namespace http
