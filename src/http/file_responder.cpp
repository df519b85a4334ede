#include "http/file_responder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "http/http_date.hpp"
#include "http/mime.hpp"
#include "http/open_file_cache.hpp"
#include "http/path_lookups.hpp"
#include "http/ranges.hpp"
#include "http/sniff.hpp"
#include "util/path.hpp"

namespace http {
namespace {

// ---- responses -----------------------------------------------------------------------

void PlainText(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  w.Write(text);
}

void OpenFailure(ResponseWriter& w, int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      PlainText(w, 404, "404 Not Found\n");
      return;
    case EACCES:
    case EPERM:
      PlainText(w, 403, "403 Forbidden\n");
      return;
    default:
      PlainText(w, 500, "500 Internal Server Error\n");
  }
}

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

enum class Precondition { kProceed, kNotModified, kFailed };

// True when a list of entity tags (an If-Match or If-None-Match value) holds "*" or
// `tag`. The weak comparison ignores a "W/" prefix on either side; the strong one
// never matches a weak tag (ours are all strong).
bool TagListMatches(std::string_view list, std::string_view tag, bool weak) {
  if (TrimOWS(list) == "*") return true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = TrimOWS(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.starts_with("W/")) {
      if (!weak) continue;
      item.remove_prefix(2);
    }
    if (item == tag) return true;
  }
  return false;
}

bool AnyValueMatches(const Request& req, std::string_view name, std::string_view tag, bool weak) {
  for (std::string_view value : req.header.Values(name)) {
    if (TagListMatches(value, tag, weak)) return true;
  }
  return false;
}

// The precondition headers in the order HTTP evaluates them.
Precondition EvaluatePreconditions(const Request& req, std::optional<HttpTime> modified,
                                   std::string_view tag) {
  if (req.header.Has("If-Match")) {
    if (!AnyValueMatches(req, "If-Match", tag, false)) return Precondition::kFailed;
  } else if (auto since = req.header.Get("If-Unmodified-Since"); since && modified) {
    if (auto date = ParseHTTPDate(TrimOWS(*since)); date && *modified > *date) {
      return Precondition::kFailed;
    }
  }
  if (req.header.Has("If-None-Match")) {
    if (AnyValueMatches(req, "If-None-Match", tag, true)) {
      return IsGetOrHead(req) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (auto since = req.header.Get("If-Modified-Since");
             since && modified && IsGetOrHead(req)) {
    if (auto date = ParseHTTPDate(TrimOWS(*since)); date && *modified <= *date) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kProceed;
}

// If-Range holds a date or an entity tag, which must match exactly (strongly); a
// mismatch means the whole file.
bool IfRangeAllows(const Request& req, std::optional<HttpTime> modified, std::string_view tag) {
  auto value = req.header.Get("If-Range");
  if (!value) return true;
  std::string_view v = TrimOWS(*value);
  if (v.starts_with('"')) return v == tag;
  if (v.starts_with("W/")) return false;
  auto date = ParseHTTPDate(v);
  return date && modified && *date == *modified;
}

// The type by extension, else by the first bytes; `read_error` is set when those bytes
// could not be read.
std::string ContentTypeOf(const std::string& path, int fd, std::uint64_t size, int& read_error) {
  std::string type = TypeByExtension(util::path::Base(path));
  if (!type.empty()) return type;
  std::array<char, kSniffLength> head;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(DetectContentType(std::string_view(head.data(), got)));
}


}  // namespace

namespace {

// A request path ending in "/index.html" is sent to its folder instead. True when the
// redirect has been answered.
bool RedirectIndexPage(ResponseWriter& w, const Request& req) {
  constexpr std::string_view kIndexPage = "/index.html";
  if (!std::string_view(req.path).ends_with(kIndexPage)) return false;
  std::string location = "./";
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
  return true;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer.
int OpenForServing(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// Everything after the file has been opened; `info` is a stat(2) of its path that shows
// the same file, or its fstat(2).
void ServeOpenFile(ResponseWriter& w, const Request& req, const std::string& path,
                   const FileDescriptor& file, const struct stat& info,
                   const FileOptions* options = nullptr) {
  if (S_ISDIR(info.st_mode)) return OpenFailure(w, ENOENT);
  // Devices, FIFOs and sockets have no length to announce, and reading them may block.
  if (!S_ISREG(info.st_mode)) return OpenFailure(w, EACCES);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  std::optional<HttpTime> modified;
  if (info.st_mtim.tv_sec > 0 && info.st_mtim.tv_sec < 253402300800) {  // before year 10000
    modified = HttpTime(std::chrono::seconds(info.st_mtim.tv_sec));
  }

  // A file whose content is held comes with its header values; they describe the same
  // file as `info`, since any change to it would have moved its change time.
  const std::string* content = file.content();
  if (content && content->size() != size) content = nullptr;
  const FileDescriptor::HeaderValues* kept = content ? &file.header_values() : nullptr;
  std::string own_tag;
  if (!kept) {
    own_tag = EntityTag(static_cast<std::uint64_t>(info.st_ino), size, info.st_mtim.tv_sec,
                        info.st_mtim.tv_nsec);
  }
  const std::string_view tag = kept ? std::string_view(kept->tag) : std::string_view(own_tag);
  Headers& h = w.Header();
  h.Set("ETag", tag);
  if (options && !options->cache_control.empty()) h.Set("Cache-Control", options->cache_control);
  switch (EvaluatePreconditions(req, modified, tag)) {
    case Precondition::kNotModified:
      if (kept && !kept->last_modified.empty()) {
        h.Set("Last-Modified", kept->last_modified);
      } else if (modified) {
        h.Set("Last-Modified", FormatHTTPDate(*modified));
      }
      w.WriteHeader(304);
      return;
    case Precondition::kFailed:
      h.Del("Cache-Control");
      w.WriteHeader(412);
      return;
    case Precondition::kProceed:
      break;
  }

  int read_error = 0;
  // A preset type is copied: setting fields may move the map's strings.
  std::string own_type;
  std::string_view type;
  if (auto preset = h.Get("Content-Type")) {
    type = own_type = *preset;
  } else if (kept) {
    type = kept->type;
  } else {
    type = own_type = ContentTypeOf(path, file.get(), size, read_error);
  }
  if (read_error != 0) return OpenFailure(w, read_error);

  if (kept && !kept->last_modified.empty()) {
    h.Set("Last-Modified", kept->last_modified);
  } else if (modified) {
    h.Set("Last-Modified", FormatHTTPDate(*modified));
  }
  h.Set("Accept-Ranges", "bytes");

  // Range is defined for GET only (HEAD mirrors it); an empty file is sent whole, since
  // some clients put a Range on every request.
  if (auto range = req.header.Get("Range");
      range && IsGetOrHead(req) && size > 0 && IfRangeAllows(req, modified, tag)) {
    RangeRequest parsed = ParseRange(*range, size);
    if (parsed.kind == RangeRequest::Kind::kUnsatisfiable) {
      h.Del("Cache-Control");
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainText(w, 416, "416 Range Not Satisfiable\n");
      return;
    }
    if (parsed.kind == RangeRequest::Kind::kSatisfiable) {
      ServeRanges(w, file.get(), size, std::string(type), parsed.ranges);
      return;
    }
  }

  h.Set("Content-Type", type);
  if (kept) {
    h.Set("Content-Length", kept->length);
  } else {
    h.Set("Content-Length", std::to_string(size));
  }
  w.WriteHeader(200);
  if (w.IsHeadRequest()) return;
  if (content) {
    w.Write(*content);
  } else {
    w.WriteFile(file.get(), 0, size);
  }
}

// What ServeOpenFile would work out for the file at `path` that `info` describes and
// `content` holds.
FileDescriptor::HeaderValues HeaderValuesOf(const std::string& path, const struct stat& info,
                                            const std::string& content) {
  FileDescriptor::HeaderValues values;
  values.tag = EntityTag(static_cast<std::uint64_t>(info.st_ino), content.size(), info.st_mtim.tv_sec,
                         info.st_mtim.tv_nsec);
  if (info.st_mtim.tv_sec > 0 && info.st_mtim.tv_sec < 253402300800) {
    values.last_modified = FormatHTTPDate(HttpTime(std::chrono::seconds(info.st_mtim.tv_sec)));
  }
  values.type = TypeByExtension(util::path::Base(path));
  if (values.type.empty()) values.type = std::string(DetectContentType(std::string_view(content).substr(0, kSniffLength)));
  values.length = std::to_string(content.size());
  return values;
}

// The descriptor the cache keeps for `path` when `info`, a fresh stat of it, shows the
// same file; otherwise the path opened anew (a descriptor below zero and errno when that
// failed), with `info` replaced by the new file's fstat and the file remembered.
std::shared_ptr<const FileDescriptor> OpenOrReuse(const std::string& path, struct stat& info,
                                                  int& error) {
  OpenFileCache& cache = OpenFileCache::Shared();
  if (auto kept = cache.Find(path, info)) return kept;
  auto file = std::make_shared<FileDescriptor>(OpenForServing(path));
  if (file->get() < 0) {
    error = errno;
  } else if (::fstat(file->get(), &info) != 0) {
    error = errno;
  } else if (OpenFileCache::Keeps(info)) {
    file->LoadContent(info);
    if (const std::string* content = file->content()) file->SetHeaderValues(HeaderValuesOf(path, info, *content));
    cache.Remember(path, file, info);
  }
  return file;
}

// stat(2) of the path; a name that leads nowhere is forgotten by the cache. Returns the
// error, or 0.
int StatPath(const std::string& path, struct stat& info) {
  if (::stat(path.c_str(), &info) == 0) return 0;
  const int error = errno;
  OpenFileCache::Shared().Forget(path);
  return error;
}

// StatPath, or what it said less than `valid` ago.
int LookUp(const std::string& path, struct stat& info, std::chrono::nanoseconds valid) {
  if (valid <= std::chrono::nanoseconds::zero()) return StatPath(path, info);
  PathLookups& lookups = PathLookups::Shared();
  const auto now = PathLookups::Clock::now();
  if (auto known = lookups.Find(path, valid, now)) {
    info = known->info;
    return known->error;
  }
  PathLookups::Result result;
  result.error = StatPath(path, result.info);
  lookups.Remember(path, result, now);
  info = result.info;
  return result.error;
}

}  // namespace

void ServeFile(ResponseWriter& w, const Request& req, const std::string& path) {
  if (RedirectIndexPage(w, req)) return;
  // A NUL would cut the name short at the system call and open another file.
  if (path.find('\0') != std::string::npos) return OpenFailure(w, ENOENT);
  struct stat info {};
  int error = StatPath(path, info);
  if (error != 0) return OpenFailure(w, error);
  auto file = OpenOrReuse(path, info, error);
  if (error != 0) return OpenFailure(w, error);
  ServeOpenFile(w, req, path, *file, info);
}

namespace {

// The compressed sibling of `path` to serve in its place, if the client accepts one
// that exists: its path, stat and coding.
struct Sibling {
  std::string path;
  struct stat info {};
  std::string_view coding;
};

std::optional<Sibling> ChooseSibling(const Request& req, const std::string& path,
                                     std::chrono::nanoseconds lookup_valid) {
  if (!req.header.Has("Accept-Encoding")) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kCodings = {
      std::pair{std::string_view("br"), std::string_view(".br")},
      std::pair{std::string_view("gzip"), std::string_view(".gz")},
  };
  for (const auto& [coding, suffix] : kCodings) {
    if (!AcceptsEncoding(req.header, coding)) continue;
    Sibling sibling{path + std::string(suffix), {}, coding};
    const bool found = lookup_valid > std::chrono::nanoseconds::zero()
                           ? LookUp(sibling.path, sibling.info, lookup_valid) == 0
                           : ::stat(sibling.path.c_str(), &sibling.info) == 0;
    if (found && S_ISREG(sibling.info.st_mode)) return sibling;
  }
  return std::nullopt;
}

}  // namespace

std::string EntityTag(std::uint64_t inode, std::uint64_t size, std::int64_t mtime_seconds,
                      std::int64_t mtime_nanoseconds) {
  // Written with to_chars: this runs for every file served.
  char text[80];
  char* at = text;
  *at++ = '"';
  const std::uint64_t parts[] = {inode, size, static_cast<std::uint64_t>(mtime_seconds),
                                 static_cast<std::uint64_t>(mtime_nanoseconds)};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *at++ = i == 3 ? '.' : '-';
    at = std::to_chars(at, text + sizeof text, parts[i], 16).ptr;
  }
  *at++ = '"';
  return std::string(text, at);
}

namespace {

// Serves the file of ServeFileIfPresent once the path showed a file: a compressed
// sibling when the options allow one and the client takes it, else the file itself.
// False when the name changed meanwhile and the request should be declined.
bool ServeFound(ResponseWriter& w, const Request& req, const std::string& path, struct stat& info,
                const FileOptions& options) {
  if (options.precompressed) {
    std::string type;
    std::optional<Sibling> sibling;
    if (req.header.Has("Accept-Encoding")) {
      type = TypeByExtension(util::path::Base(path));
      if (!type.empty()) sibling = ChooseSibling(req, path, options.lookup_valid);
    }
    if (sibling) {
      int error = 0;
      auto file = OpenOrReuse(sibling->path, sibling->info, error);
      if (error == 0 && S_ISREG(sibling->info.st_mode)) {
        Headers& h = w.Header();
        h.Set("Content-Type", type);
        h.Set("Content-Encoding", sibling->coding);
        h.Set("Vary", "Accept-Encoding");
        ServeOpenFile(w, req, sibling->path, *file, sibling->info, &options);
        return true;
      }
    }
  }
  int error = 0;
  auto file = OpenOrReuse(path, info, error);
  // The name may have changed between the stat and the open.
  if (error == ENOENT || error == ENOTDIR || S_ISDIR(info.st_mode)) return false;
  if (error != 0) {
    OpenFailure(w, error);
    return true;
  }
  ServeOpenFile(w, req, path, *file, info, &options);
  return true;
}

}  // namespace

bool ServeFileIfPresent(ResponseWriter& w, const Request& req, const std::string& path,
                        const FileOptions& options) {
  if (path.find('\0') != std::string::npos) return false;
  // A missing entry, a path through a non-folder or one that cannot be looked up, and a
  // directory are declined before anything is opened. Any other entry is answered, even
  // one that then cannot be opened.
  struct stat info {};
  if (LookUp(path, info, options.lookup_valid) != 0 || S_ISDIR(info.st_mode)) return false;
  if (RedirectIndexPage(w, req)) return true;
  return ServeFound(w, req, path, info, options);
}

bool IfNoneMatchHolds(const Request& req, std::string_view tag) {
  return AnyValueMatches(req, "If-None-Match", tag, true);
}

}  // namespace http
