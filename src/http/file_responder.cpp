#include "http/file_responder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "http/open_file_cache.hpp"
#include "http/path_lookups.hpp"
#include "http/sniff.hpp"
#include "util/path.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace http {
namespace {

// ---- content types ----------------------------------------------------------------

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Types browsers rely on, independent of what the host's mime.types says.
constexpr std::array kCommonTypes = {
    ExtensionType{"avif", "image/avif"},
    ExtensionType{"css", "text/css; charset=utf-8"},
    ExtensionType{"csv", "text/csv; charset=utf-8"},
    ExtensionType{"gif", "image/gif"},
    ExtensionType{"htm", "text/html; charset=utf-8"},
    ExtensionType{"html", "text/html; charset=utf-8"},
    ExtensionType{"ico", "image/vnd.microsoft.icon"},
    ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"js", "text/javascript; charset=utf-8"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"map", "application/json"},
    ExtensionType{"md", "text/markdown; charset=utf-8"},
    ExtensionType{"mjs", "text/javascript; charset=utf-8"},
    ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"ogg", "audio/ogg"},
    ExtensionType{"otf", "font/otf"},
    ExtensionType{"pdf", "application/pdf"},
    ExtensionType{"png", "image/png"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"ttf", "font/ttf"},
    ExtensionType{"txt", "text/plain; charset=utf-8"},
    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"webm", "video/webm"},
    ExtensionType{"webmanifest", "application/manifest+json"},
    ExtensionType{"webp", "image/webp"},
    ExtensionType{"woff", "font/woff"},
    ExtensionType{"woff2", "font/woff2"},
    ExtensionType{"xml", "text/xml; charset=utf-8"},
    ExtensionType{"zip", "application/zip"},
};

using TypeTable = std::unordered_map<std::string, std::string>;

TypeTable ReadMimeTypes(const char* file) {
  TypeTable table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, extension;
    if (!(fields >> type)) continue;
    while (fields >> extension) {
      table.emplace(util::unicode::ToLower(extension), type);  // the first mention wins
    }
  }
  return table;
}

// Read on first use; a function-local static is initialised once even under concurrency.
const TypeTable& SystemTypes() {
  static const TypeTable table = ReadMimeTypes("/etc/mime.types");
  return table;
}

// ---- dates ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails once one step has failed.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : rest_(text) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && rest_.empty(); }

  void Literal(std::string_view expected) {
    if (ok_ && rest_.starts_with(expected)) {
      rest_.remove_prefix(expected.size());
    } else {
      ok_ = false;
    }
  }

  // Exactly `count` digits.
  int Digits(std::size_t count) {
    int value = 0;
    if (!ok_ || rest_.size() < count) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // The position in `names` of the name that comes next.
  template <std::size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!ok_) return 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok_ = false;
    return 0;
  }

  // "HH:MM:SS" as seconds of the day.
  int TimeOfDay() {
    int hours = Digits(2);
    Literal(":");
    int minutes = Digits(2);
    Literal(":");
    int seconds = Digits(2);
    if (hours > 23 || minutes > 59 || seconds > 60) ok_ = false;  // 60: a leap second
    return hours * 3600 + minutes * 60 + seconds;
  }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<HttpTime> MakeTime(int year, int month0, int day, int secondOfDay) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(month0 + 1),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  return HttpTime(sys_days(date)) + seconds(secondOfDay);
}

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

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

std::string NewBoundary() {
  std::array<unsigned char, 15> bytes{};
  util::SecureRandom(bytes.data(), bytes.size());
  return util::HexEncode(bytes.data(), bytes.size());
}

// The type by extension, else by the first bytes; `readError` is set when those bytes
// could not be read.
std::string ContentTypeOf(const std::string& path, int fd, std::uint64_t size, int& readError) {
  std::string type = TypeByExtension(util::path::Base(path));
  if (!type.empty()) return type;
  std::array<char, kSniffLength> head;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, head.size()));
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string(DetectContentType(std::string_view(head.data(), got)));
}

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
  std::vector<std::string> partHeaders;
  partHeaders.reserve(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string part = i == 0 ? "" : "\r\n";
    part += "--" + boundary + "\r\nContent-Type: " + type +
            "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n\r\n";
    total += part.size() + ranges[i].length;
    partHeaders.push_back(std::move(part));
  }
  const std::string closing = "\r\n--" + boundary + "--\r\n";
  total += closing.size();

  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (w.IsHeadRequest()) return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(partHeaders[i])) return;
    if (!w.WriteFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  w.Write(closing);
}

}  // namespace

std::string TypeByExtension(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return {};
  const std::string extension = util::unicode::ToLower(fileName.substr(dot + 1));
  for (const auto& entry : kCommonTypes) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  const TypeTable& system = SystemTypes();
  if (auto it = system.find(extension); it != system.end()) return it->second;
  return {};
}

std::string FormatHTTPDate(HttpTime time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: this runs for every file served, and printf's format
    // interpretation costs more than the rest of the header block together.
    std::string out = "Ddd, 00 Mmm 0000 00:00:00 GMT";
    auto two = [&out](std::size_t at, unsigned value) {
      out[at] = static_cast<char>('0' + value / 10);
      out[at + 1] = static_cast<char>('0' + value % 10);
    };
    out.replace(0, 3, kShortDays[weekday(day).c_encoding()]);
    two(5, static_cast<unsigned>(date.day()));
    out.replace(8, 3, kMonths[static_cast<unsigned>(date.month()) - 1]);
    two(12, static_cast<unsigned>(year / 100));
    two(14, static_cast<unsigned>(year % 100));
    two(17, static_cast<unsigned>(clock.hours().count()));
    two(20, static_cast<unsigned>(clock.minutes().count()));
    two(23, static_cast<unsigned>(clock.seconds().count()));
    return out;
  }
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kShortDays[weekday(day).c_encoding()].data(), static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1].data(),
                static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return out;
}

std::optional<HttpTime> ParseHTTPDate(std::string_view text) {
  {  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    DateScanner s(text);
    s.OneOf(kShortDays);
    s.Literal(", ");
    int day = s.Digits(2);
    s.Literal(" ");
    int month = s.OneOf(kMonths);
    s.Literal(" ");
    int year = s.Digits(4);
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" GMT");
    if (s.AtEnd()) return MakeTime(year, month, day, clock);
  }
  {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    DateScanner s(text);
    s.OneOf(kLongDays);
    s.Literal(", ");
    int day = s.Digits(2);
    s.Literal("-");
    int month = s.OneOf(kMonths);
    s.Literal("-");
    int year = s.Digits(2);
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" GMT");
    // Two-digit years: 70 to 99 are the 1900s, the rest this century.
    if (s.AtEnd()) return MakeTime(year >= 70 ? 1900 + year : 2000 + year, month, day, clock);
  }
  {  // asctime: "Sun Nov  6 08:49:37 1994"
    DateScanner s(text);
    s.OneOf(kShortDays);
    s.Literal(" ");
    int month = s.OneOf(kMonths);
    s.Literal(" ");
    int day = 0;
    if (text.size() > 8 && text[8] == ' ') {
      s.Literal(" ");
      day = s.Digits(1);
    } else {
      day = s.Digits(2);
    }
    s.Literal(" ");
    int clock = s.TimeOfDay();
    s.Literal(" ");
    int year = s.Digits(4);
    if (s.AtEnd()) return MakeTime(year, month, day, clock);
  }
  return std::nullopt;
}

RangeRequest ParseRange(std::string_view header, std::uint64_t size) {
  RangeRequest result;
  header = TrimOWS(header);
  auto equals = header.find('=');
  if (equals == std::string_view::npos || !EqualsIgnoreCase(header.substr(0, equals), "bytes")) {
    return result;
  }
  // Saturating, so that a huge number reads as "beyond any file".
  auto parseNumber = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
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
      if (++range_count > kMaxRanges) return RangeRequest{};
      auto dash = one_range.find('-');
      if (dash == std::string_view::npos) return RangeRequest{};
      std::string_view first = one_range.substr(0, dash), last = one_range.substr(dash + 1);
      std::uint64_t a = 0, b = 0;
      if (first.empty()) {  // the last b bytes
        if (!parseNumber(last, b)) return RangeRequest{};
        const std::uint64_t length = std::min(b, size);
        if (length > 0) ranges.push_back({size - length, length});
      } else {
        if (!parseNumber(first, a)) return RangeRequest{};
        if (last.empty()) {
          b = UINT64_MAX;
        } else if (!parseNumber(last, b) || b < a) {
          return RangeRequest{};
        }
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
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      ByteRange& back = merged.back();
      back.length = std::max(back.start + back.length, r.start + r.length) - back.start;
    } else {
      merged.push_back(r);
    }
  }
  result.kind = RangeRequest::Kind::kSatisfiable;
  result.ranges = merged.size() == ranges.size() ? std::move(ranges) : std::move(merged);
  return result;
}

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

  int readError = 0;
  std::string type;
  if (auto preset = h.Get("Content-Type")) {
    type = std::string(*preset);
  } else if (kept) {
    type = kept->type;
  } else {
    type = ContentTypeOf(path, file.get(), size, readError);
  }
  if (readError != 0) return OpenFailure(w, readError);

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
      ServeRanges(w, file.get(), size, type, parsed.ranges);
      return;
    }
  }

  h.Set("Content-Type", type);
  h.Set("Content-Length", kept ? kept->length : std::to_string(size));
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

}  // namespace http
