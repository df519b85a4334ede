#pragma once
// Answers a request with one file of the local file system: content type, modification
// time, conditional requests and byte ranges. The file streams from disk through
// ResponseWriter::WriteFile, so memory stays flat however large the file is.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace http {

// What a static route adds to the answers of the file responder.
struct FileOptions {
  // The Cache-Control value of 200, 206 and 304 answers; none when empty.
  std::string cache_control = {};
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

// True when an If-None-Match header of `req` holds "*" or `tag`, compared weakly: a
// client that has the answer of `tag` already (for answers other than files too).
bool IfNoneMatchHolds(const Request& req, std::string_view tag);

// Serves the file at `path` (absolute, or relative to the working directory). A request
// path ending in "/index.html" is redirected to "./" instead. If the file cannot be
// opened, answers with a plain-text 404, 403 or 500 according to the reason.
void ServeFile(ResponseWriter& w, const Request& req, const std::string& path);

// ServeFile for a route that declines what is not there: when `path` names no entry
// (or one that cannot be looked up) or a directory, writes nothing and returns false;
// otherwise answers exactly as ServeFile and returns true.
bool ServeFileIfPresent(ResponseWriter& w, const Request& req, const std::string& path,
                        const FileOptions& options = {});

}  // namespace http
