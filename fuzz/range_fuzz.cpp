// Range and conditional headers. Input: the first 8 bytes give a representation size for
// ParseRange (small sizes are common), the rest holds header values separated by "\n":
// Range, If-Range, If-Modified-Since, If-Unmodified-Since, If-None-Match, If-Match; the
// first byte after the size picks the method. The values go to ParseRange and
// ParseHTTPDate alone, then together to ServeFile on a fixture file.
#include <sys/stat.h>

#include <cstring>

#include "fuzz_support.hpp"
#include "http/file_responder.hpp"
#include "http/http_date.hpp"
#include "http/ranges.hpp"
#include "http/recorder.hpp"

namespace {

constexpr std::size_t kFileSize = 1000;

struct Fixture {
  fuzz::TempFolder folder;
  std::string path;
  std::string content;
  Fixture() {
    for (std::size_t i = 0; i < kFileSize; ++i) content.push_back(static_cast<char>('a' + i % 26));
    folder.Write("file.txt", content);
    path = (folder.path() / "file.txt").string();
  }
};

const Fixture& Instance() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

void CheckRanges(std::string_view header, std::uint64_t size) {
  const http::RangeRequest parsed = http::ParseRange(header, size);
  if (parsed.kind != http::RangeRequest::Kind::kSatisfiable) {
    FUZZ_CHECK(parsed.ranges.empty(), header);
    return;
  }
  FUZZ_CHECK(!parsed.ranges.empty() && parsed.ranges.size() <= http::kMaxRanges, header);
  for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
    const auto& r = parsed.ranges[i];
    FUZZ_CHECK(r.length > 0 && r.start < size && r.length <= size - r.start, header);
    for (std::size_t j = 0; j < i; ++j) {
      const auto& o = parsed.ranges[j];
      // Neither overlapping nor touching: those are merged.
      FUZZ_CHECK(o.start + o.length < r.start || r.start + r.length < o.start, header);
    }
  }
}

// A multipart/byteranges body: each part "--BOUNDARY", its Content-Type and
// Content-Range lines, an empty line and the range's bytes; parts apart by CRLF, and
// "--BOUNDARY--" and CRLF at the end. The parts are the ranges that ParseRange gives,
// in order, each with the file's bytes.
void CheckMultipart(std::string_view type, std::string_view body, std::string_view range_header,
                    const std::string& content) {
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  FUZZ_CHECK(type.starts_with(kPrefix), type);
  const std::string boundary(type.substr(kPrefix.size()));
  FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70 &&
                 boundary.find_first_of(" \t\r\n\"") == std::string::npos,
             boundary);
  const http::RangeRequest expected = http::ParseRange(range_header, content.size());
  FUZZ_CHECK(expected.kind == http::RangeRequest::Kind::kSatisfiable && expected.ranges.size() >= 2,
             range_header);
  std::string_view rest = body;
  for (std::size_t i = 0; i < expected.ranges.size(); ++i) {
    const auto& range = expected.ranges[i];
    std::string head = i == 0 ? "" : "\r\n";
    head += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes " +
            std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
            std::to_string(content.size()) + "\r\n\r\n";
    FUZZ_CHECK(rest.starts_with(head), body);
    rest.remove_prefix(head.size());
    FUZZ_CHECK(rest.substr(0, range.length) == std::string_view(content).substr(range.start, range.length), body);
    rest.remove_prefix(std::min<std::size_t>(range.length, rest.size()));
  }
  FUZZ_CHECK(rest == "\r\n--" + boundary + "--\r\n", rest);
  // The boundary stands nowhere in the parts' bytes.
  FUZZ_CHECK(content.find(boundary) == std::string::npos, boundary);
}

void CheckDate(std::string_view text) {
  const auto date = http::ParseHTTPDate(text);
  if (!date) return;
  const std::string formatted = http::FormatHTTPDate(*date);
  FUZZ_CHECK(http::ParseHTTPDate(formatted) == date, formatted);
  FUZZ_CHECK(formatted.size() == 29 && formatted.ends_with(" GMT"), formatted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t representation = 0;
  std::memcpy(&representation, data, 8);
  if (data[0] & 1) representation %= 2048;
  std::string_view rest = fuzz::AsText(data + 9, size - 9);
  const char* methods[] = {"GET", "HEAD", "POST", "PUT"};
  const char* method = methods[data[8] % 4];

  const char* names[] = {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since",
                         "If-None-Match", "If-Match"};
  http::Request req;
  req.method = method;
  req.path = "/file.txt";
  for (const char* name : names) {
    if (rest.empty()) break;
    const std::string_view value = fuzz::TakeUntil(rest, '\n');
    CheckRanges(value, representation);
    CheckDate(value);
    if (!value.empty()) req.header.Set(name, value);
  }

  const Fixture& fixture = Instance();
  http::ResponseRecorder w;
  http::ServeFile(w, req, fixture.path);
  const int status = w.status();
  FUZZ_CHECK(status == 200 || status == 206 || status == 304 || status == 412 || status == 416,
             std::to_string(status));
  const std::string& body = w.body();
  if (status == 200) FUZZ_CHECK(body == fixture.content, body);
  if (status == 304 || status == 412) FUZZ_CHECK(body.empty(), body);
  if (status == 206) {
    auto type = w.headers().Get("Content-Type");
    FUZZ_CHECK(type.has_value(), "206 without Content-Type");
    if (type->starts_with("multipart/")) {
      // The header as stored, which drops bytes no header may hold (NUL, CR, LF).
      const std::string stored(req.header.Get("Range").value_or(""));
      if (method != std::string_view("HEAD")) CheckMultipart(*type, body, stored, fixture.content);
    } else {
      auto range = w.headers().Get("Content-Range");
      FUZZ_CHECK(range.has_value(), "206 without Content-Range");
      unsigned long long first = 0, last = 0, total = 0;
      const std::string text(*range);
      FUZZ_CHECK(std::sscanf(text.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3, text);
      FUZZ_CHECK(total == kFileSize && first <= last && last < kFileSize, text);
      FUZZ_CHECK(body == fixture.content.substr(first, last - first + 1), text);
    }
  }
  if (auto length = w.headers().Get("Content-Length"); length && method != std::string_view("HEAD")) {
    FUZZ_CHECK(std::string(*length) == std::to_string(body.size()), std::string(*length));
  }
  return 0;
}
