/*
 * Exercises the serving of files over HTTP against real files on disk, from the parsing of ranges,
 * dates and extensions up to whole responses. A typical test writes a file with a fixed
 * modification time, builds a request, lets the responder answer into a recorder, and compares
 * status, headers, body and the file spans handed over. Expected values are mostly held in tables,
 * with the case's name or input printed on failure. The tests of kept files share a process-wide
 * cache of open files, so their files must first age past its settle time. The look-up tests cover
 * remembered path results, partly with made-up clock values.
 */
#include "http/file_responder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_date.hpp"
#include "http/mime.hpp"
#include "http/open_file_cache.hpp"
#include "http/path_lookups.hpp"
#include "http/ranges.hpp"
#include "http/recorder.hpp"

namespace http {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr std::int64_t kModified = 1700000000;
// These two must stay in step with kModified. They lie one second apart, the smallest step an HTTP
// date can express, so the conditional tests probe the exact boundary.
constexpr const char* kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kEarlierText = "Tue, 14 Nov 2023 22:13:19 GMT";

// Owns a fresh directory for its lifetime and removes it with everything inside, so tests leave
// nothing behind and cannot see each other's files.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "responder-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. It returns a
    // pointer into that buffer, which root_ copies before the string goes away.
    root_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor, which would end the whole test program.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Creates or overwrites a file and returns its full path. Writing to an existing name truncates
  // it in place, so the inode stays the same while content and time change.
  std::string Write(const std::string& name, std::string_view content,
                    std::int64_t mtime = kModified) {
    fs::path file = root_ / name;
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement. That has to happen
    // before the time is set, because a later flush would move the modification time to now.
    std::ofstream(file, std::ios::binary) << content;
    // Access time first, then modification time, both with zero nanoseconds. The inode's change
    // time cannot be set this way and becomes the present, so a file dated 2023 still shows that
    // it was just touched.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    return file.string();
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// Records the file spans the responder hands over, and can act as the writer of a HEAD
// request, which drops body bytes.
class FileRecorder : public ResponseRecorder {
 public:
  explicit FileRecorder(bool head = false) : head_(head) {}
  bool IsHeadRequest() const override { return head_; }
  bool Write(std::string_view data) override {
    // The dropped write still sends the header with status 200 and reports success, so the
    // responder goes on as if the bytes had been taken.
    if (head_) {
      WriteHeader(200);
      return true;
    }
    return ResponseRecorder::Write(data);
  }
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    // Noted before delegating, so a span is recorded whatever comes of the write. The qualified
    // call runs the base implementation directly instead of dispatching back here.
    spans.emplace_back(offset, length);
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  // An absent header reads as an empty string, which lets tables use "" for "not expected". Where
  // absent and empty must be told apart, ask headers().Has instead.
  std::string HeaderValue(std::string_view name) const {
    return std::string(headers().Get(name).value_or(""));
  }
  // Offset and length of each call, in call order; the second number is a length, not an end
  // position.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;

 private:
  bool head_;
};

// The target is set to the bare path without a query; a test that needs one sets raw_query itself.
// Headers are added in the order given, so a name may occur more than once.
Request MakeRequest(std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  for (auto& [name, value] : headers) req.header.Add(name, value);
  return req;
}

// The byte at offset i is the letter i % 26, so a slice taken from the wrong place shows up unless
// it is off by a multiple of 26. Offset 900, for example, holds 'q', since 900 = 34 * 26 + 16.
std::string Pattern(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Parses headers against a file of 1000 bytes. The expected ranges are start and length, so
// "bytes=990-" becomes {990, 10}. Ranges that overlap or touch are merged and then come in
// ascending order, while separate ones keep the order of the request.
TEST(ParseRangeTest, Table) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    K kind;
    std::vector<ByteRange> ranges;
  };
  // Builds one range more than the limit, as "0-0,2-2,4-4,". The gaps between the single bytes
  // keep neighbours from being merged. The string must outlive the table, which holds a pointer to
  // its characters.
  std::string too_many = "bytes=";
  for (std::size_t i = 0; i <= kMaxRanges; ++i) {
    too_many += std::to_string(2 * i) + "-" + std::to_string(2 * i) + ",";
  }
  // An oversized number is not malformed: as an end it is cut to the file's last byte, as a start
  // it lies past the end. One malformed range makes the whole header ignored, as in
  // "bytes=0-1,5-1", whereas a well-formed range outside the file is dropped and the rest kept. A
  // suffix of zero bytes selects nothing and is unsatisfiable.
  const std::vector<Case> cases = {
      {"bytes=0-9", K::kSatisfiable, {{0, 10}}},
      {"BYTES=0-9", K::kSatisfiable, {{0, 10}}},
      {"bytes=-100", K::kSatisfiable, {{900, 100}}},
      {"bytes=-5000", K::kSatisfiable, {{0, 1000}}},
      {"bytes=990-", K::kSatisfiable, {{990, 10}}},
      {"bytes=995-2000", K::kSatisfiable, {{995, 5}}},
      {"bytes=5-5", K::kSatisfiable, {{5, 1}}},
      {"bytes=0-99999999999999999999999", K::kSatisfiable, {{0, 1000}}},
      {"bytes=10-11, 0-1", K::kSatisfiable, {{10, 2}, {0, 2}}},  // the request's order
      {"bytes=0-1,,\t5-6", K::kSatisfiable, {{0, 2}, {5, 2}}},   // empty list elements
      {"bytes=0-5,3-9", K::kSatisfiable, {{0, 10}}},
      {"bytes=0-4,5-9", K::kSatisfiable, {{0, 10}}},
      {"bytes=20-29,0-5,3-9", K::kSatisfiable, {{0, 10}, {20, 10}}},
      {"bytes=0-,0-,0-", K::kSatisfiable, {{0, 1000}}},
      {"bytes=1000-2000,0-0", K::kSatisfiable, {{0, 1}}},  // unsatisfiable parts dropped
      {"bytes=1000-1001", K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", K::kUnsatisfiable, {}},
      {"bytes=-0", K::kUnsatisfiable, {}},
      {"bytes=abc", K::kIgnore, {}},
      {"bytes=5-1", K::kIgnore, {}},
      {"bytes=0-1,5-1", K::kIgnore, {}},
      {"items=0-1", K::kIgnore, {}},
      {"bytes 0-1", K::kIgnore, {}},
      {"bytes=0 - 1", K::kIgnore, {}},
      {"bytes=+1-2", K::kIgnore, {}},
      {"bytes=--1", K::kIgnore, {}},
      {"bytes=1-2-3", K::kIgnore, {}},
      {"bytes=", K::kIgnore, {}},
      {"bytes=,", K::kIgnore, {}},
      {"", K::kIgnore, {}},
      {too_many.c_str(), K::kIgnore, {}},
  };
  for (const Case& c : cases) {
    RangeRequest got = ParseRange(c.header, 1000);
    EXPECT_EQ(got.kind, c.kind) << c.header;
    // Also checks that no ranges are left over when the header is ignored or unsatisfiable.
    EXPECT_EQ(got.ranges, c.ranges) << c.header;
  }
}

TEST(HttpDateTest, ParsesTheThreeFormsAndFormatsFixdate) {
  // The same instant is written as the fixed-length form, the RFC 850 form and the asctime form,
  // the last of which pads its day with a space.
  const HttpTime expected{std::chrono::seconds(784111777)};  // 1994-11-06 08:49:37
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto parsed = ParseHTTPDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  EXPECT_EQ(FormatHTTPDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(HttpTime(std::chrono::seconds(kModified))), kModifiedText);
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-15 00:00:00 GMT"),
            HttpTime(std::chrono::seconds(1420070400)));  // two-digit years below 70: 20xx

  // Parsing is strict: a missing or different zone, a day the month lacks, hour 24, a one-digit
  // day, a trailing space and an unknown weekday each fail. Serving then ignores a condition with
  // an unreadable date, as the "yesterday" case further down shows.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "1700000000"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

// The extension is what follows the last dot, compared without regard to case, so "a.b.svg" counts
// as svg.
TEST(TypeByExtensionTest, BuiltInThenSystemTable) {
  EXPECT_EQ(TypeByExtension("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("STYLE.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension("a.b.svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension("font.woff2"), "font/woff2");
  // The system table belongs to the host and may be absent, so this expectation holds only where
  // the file exists.
  if (fs::exists("/etc/mime.types")) {
    EXPECT_EQ(TypeByExtension("archive.tar"), "application/x-tar");
  }
  // No dot, nothing after the dot and an unknown extension all give an empty type.
  EXPECT_EQ(TypeByExtension("README"), "");
  EXPECT_EQ(TypeByExtension("trailing."), "");
  EXPECT_EQ(TypeByExtension("x.no-such-extension"), "");
}

// Built anew for each test, so a test may overwrite data.txt without affecting the next one. The
// member order matters: the folder must exist before the constructor body writes into it.
class ServeFileTest : public ::testing::Test {
 protected:
  ServeFileTest() : content_(Pattern(1000)) { path_ = folder_.Write("data.txt", content_); }
  TempFolder folder_;
  std::string content_;
  std::string path_;
};

TEST_F(ServeFileTest, WholeFileStreamsFromDiskWithItsHeaders) {
  // Without range or condition headers, POST and PUT are answered like GET. The file comes from
  // the path argument; the URL in the request has a different folder on purpose.
  for (const char* method : {"GET", "POST", "PUT"}) {
    FileRecorder w;
    ServeFile(w, MakeRequest(method, "/ui/data.txt"), path_);
    EXPECT_EQ(w.status(), 200) << method;
    EXPECT_EQ(w.body(), content_) << method;
    EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.HeaderValue("Content-Length"), "1000");
    EXPECT_EQ(w.HeaderValue("Last-Modified"), kModifiedText);
    EXPECT_EQ(w.HeaderValue("Accept-Ranges"), "bytes");
    // The body goes through WriteFile, which the server turns into sendfile.
    EXPECT_EQ(w.spans, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1000}}));
  }
}

// Sends the same request as GET and as HEAD and compares the two answers, once plain, once with
// one range and once with two.
TEST_F(ServeFileTest, HeadSendsTheHeadersOfGetWithoutReadingTheFile) {
  for (const char* range : {"", "bytes=0-9", "bytes=0-1,5-6"}) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty string stands for a request without a Range header, not for an empty one.
    if (*range) headers.emplace_back("Range", range);
    FileRecorder get, head(true);
    ServeFile(get, MakeRequest("GET", "/data.txt", headers), path_);
    ServeFile(head, MakeRequest("HEAD", "/data.txt", headers), path_);
    EXPECT_EQ(head.status(), get.status()) << range;
    EXPECT_EQ(head.HeaderValue("Content-Length"), get.HeaderValue("Content-Length")) << range;
    // For two ranges this means the length of the multipart body, delimiters and part headers
    // included, has to be worked out without sending it.
    EXPECT_EQ(head.HeaderValue("Content-Length"), std::to_string(get.body().size())) << range;
    EXPECT_TRUE(head.body().empty());
    // No span means WriteFile was not called at all, rather than called with its bytes dropped.
    EXPECT_TRUE(head.spans.empty()) << range;
  }
}

TEST_F(ServeFileTest, RangesAndConditions) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The body is compared for each status, so the table also fixes the text sent with 416 and the
  // empty bodies of 304 and 412.
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    int status;
    std::string body;          // for 206 with one part and for 200
    const char* content_range;  // "" when none is expected
  };
  const std::string& c = content_;
  // If-Modified-Since with the file's exact time gives 304, and one second earlier gives 200. A
  // failed If-Unmodified-Since gives 412 before Range is looked at. If-Range guards Range: unless
  // it matches, the range is dropped and the whole file sent with 200. The tag "v1" is not the
  // file's own, so it fails If-Match, yet its presence in If-None-Match still switches
  // If-Modified-Since off.
  const std::vector<Case> cases = {
      {"single", "GET", {{"Range", "bytes=0-9"}}, 206, c.substr(0, 10), "bytes 0-9/1000"},
      {"suffix", "GET", {{"Range", "bytes=-100"}}, 206, c.substr(900), "bytes 900-999/1000"},
      {"open-ended", "GET", {{"Range", "bytes=990-"}}, 206, c.substr(990), "bytes 990-999/1000"},
      {"past the end", "GET", {{"Range", "bytes=995-5000"}}, 206, c.substr(995),
       "bytes 995-999/1000"},
      {"overlapping", "GET", {{"Range", "bytes=0-5,3-9"}}, 206, c.substr(0, 10), "bytes 0-9/1000"},
      {"unsatisfiable", "GET", {{"Range", "bytes=1000-1001"}}, 416, "416 Range Not Satisfiable\n",
       "bytes */1000"},
      {"malformed", "GET", {{"Range", "bytes=9-0"}}, 200, c, ""},
      {"other unit", "GET", {{"Range", "lines=1-2"}}, 200, c, ""},
      {"range on POST", "POST", {{"Range", "bytes=0-9"}}, 200, c, ""},
      {"not modified", "GET", {{"If-Modified-Since", kModifiedText}}, 304, "", ""},
      {"not modified, RFC 850 date", "GET",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {"not modified, asctime date", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", kEarlierText}}, 200, c, ""},
      {"bad If-Modified-Since", "GET", {{"If-Modified-Since", "yesterday"}}, 200, c, ""},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", kModifiedText}}, 200, c, ""},
      {"unmodified since: fails", "GET", {{"If-Unmodified-Since", kEarlierText}}, 412, "", ""},
      {"unmodified since: holds", "GET", {{"If-Unmodified-Since", kModifiedText}}, 200, c, ""},
      {"If-Unmodified-Since wins over Range", "GET",
       {{"If-Unmodified-Since", kEarlierText}, {"Range", "bytes=0-1"}}, 412, "", ""},
      {"If-Range date matches", "GET", {{"If-Range", kModifiedText}, {"Range", "bytes=0-9"}}, 206,
       c.substr(0, 10), "bytes 0-9/1000"},
      {"If-Range date differs", "GET", {{"If-Range", kEarlierText}, {"Range", "bytes=0-9"}}, 200,
       c, ""},
      {"If-Range entity tag", "GET", {{"If-Range", "\"v1\""}, {"Range", "bytes=0-9"}}, 200, c, ""},
      {"If-Range garbage", "GET", {{"If-Range", "soon"}, {"Range", "bytes=0-9"}}, 200, c, ""},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
      {"If-None-Match disables If-Modified-Since", "GET",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kModifiedText}}, 200, c, ""},
      {"If-Match entity tag", "GET", {{"If-Match", "\"v1\""}}, 412, "", ""},
      {"If-Match star", "GET", {{"If-Match", "*"}}, 200, c, ""},
  };
  for (const Case& tc : cases) {
    FileRecorder w;
    ServeFile(w, MakeRequest(tc.method, "/ui/data.txt", tc.headers), path_);
    EXPECT_EQ(w.status(), tc.status) << tc.name;
    EXPECT_EQ(w.body(), tc.body) << tc.name;
    EXPECT_EQ(w.HeaderValue("Content-Range"), tc.content_range) << tc.name;
    // The length is left unchecked for the two statuses that send no body here.
    if (tc.status != 304 && tc.status != 412) {
      EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(tc.body.size())) << tc.name;
    }
    if (tc.status == 304) {
      EXPECT_EQ(w.HeaderValue("Last-Modified"), kModifiedText) << tc.name;
    }
    // A whole file must go out in a single WriteFile call, not in pieces.
    if (tc.status == 200) {
      EXPECT_EQ(w.spans.size(), 1u) << tc.name;
    }
  }
}

// Computes the expected tag from the file's current inode, size and modification time with the
// same EntityTag function. The tests thus fix what goes into a tag, not how it is spelled.
std::string TagOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return EntityTag(info.st_ino, static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec,
                   info.st_mtim.tv_nsec);
}

TEST_F(ServeFileTest, EntityTagDrivesIfNoneMatchIfMatchAndIfRange) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string tag = TagOf(path_);
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
    int status;
  };
  // If-None-Match compares weakly, so W/ before the right tag still matches, while If-Match and
  // If-Range demand a strong tag and treat the same text as a mismatch. A matching If-None-Match
  // means 304 for GET and HEAD but 412 for POST.
  const std::vector<Case> cases = {
      {"If-None-Match matches", "GET", {{"If-None-Match", tag}}, 304},
      {"If-None-Match in a list, weak", "GET", {{"If-None-Match", "\"x\", W/" + tag}}, 304},
      {"If-None-Match on HEAD", "HEAD", {{"If-None-Match", tag}}, 304},
      {"If-None-Match on POST", "POST", {{"If-None-Match", tag}}, 412},
      {"If-None-Match other tag", "GET", {{"If-None-Match", "\"other\""}}, 200},
      {"If-None-Match wins over a matching date", "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kModifiedText}}, 200},
      {"If-Match matches", "GET", {{"If-Match", "\"x\"," + tag}}, 200},
      {"If-Match weak never matches", "GET", {{"If-Match", "W/" + tag}}, 412},
      {"If-Range tag matches", "GET", {{"If-Range", tag}, {"Range", "bytes=0-9"}}, 206},
      {"If-Range weak tag", "GET", {{"If-Range", "W/" + tag}, {"Range", "bytes=0-9"}}, 200},
      {"If-Range other tag", "GET", {{"If-Range", "\"other\""}, {"Range", "bytes=0-9"}}, 200},
  };
  for (const Case& tc : cases) {
    // The recorder has to be told that the request is HEAD; it does not learn this from the
    // request.
    FileRecorder w(std::string_view(tc.method) == "HEAD");
    ServeFileIfPresent(w, MakeRequest(tc.method, "/ui/data.txt", tc.headers), path_,
                       {.cache_control = "public, max-age=60"});
    EXPECT_EQ(w.status(), tc.status) << tc.name;
    EXPECT_EQ(w.HeaderValue("ETag"), tag) << tc.name;
    // A 304 repeats the caching policy, whereas a 412 carries the tag but no Cache-Control.
    EXPECT_EQ(w.HeaderValue("Cache-Control"), tc.status == 412 ? "" : "public, max-age=60") << tc.name;
    const bool bodiless = tc.status == 304 || tc.status == 412 || std::string_view(tc.method) == "HEAD";
    EXPECT_EQ(w.body().empty(), bodiless) << tc.name;
  }
  // Another modification time or size is another tag; without options no Cache-Control.
  const std::string other = folder_.Write("data.txt", content_, kModified + 1);
  // The file was rewritten in place with equal content, so the modification time alone, one second
  // later, has to make the tag differ. The old tag then no longer matches and the request below
  // gets the full file.
  EXPECT_NE(TagOf(other), tag);
  FileRecorder plain;
  ServeFile(plain, MakeRequest("GET", "/ui/data.txt", {{"If-None-Match", tag}}), other);
  EXPECT_EQ(plain.status(), 200);
  EXPECT_EQ(plain.HeaderValue("Cache-Control"), "");
}

// A sibling named with .br or .gz is sent in place of the file when the client accepts that
// coding. The siblings hold plain words instead of compressed data, so the body shows which file
// was chosen.
TEST_F(ServeFileTest, PrecompressedSiblingsForClientsThatAcceptThem) {
  const std::string js = folder_.Write("app.js", "plain script");
  folder_.Write("app.js.gz", "gzip bytes of the script");
  folder_.Write("app.js.br", "brotli bytes");
  folder_.Write("only.js.gz", "gz only");
  const std::string only = folder_.Write("only.js", "only plain");
  struct Case {
    std::string accept;  // "-" for no header
    const std::string* path;
    std::string coding, body;
  };
  // Brotli wins over gzip when both are accepted and present. A quality of zero rules a coding
  // out, and "*" covers codings not named, so "*, br;q=0" leaves gzip. With no brotli sibling,
  // "br, gzip" falls back to gzip and "br" alone to the plain file.
  const std::vector<Case> cases = {
      {"-", &js, "", "plain script"},
      {"gzip, deflate, br", &js, "br", "brotli bytes"},
      {"gzip", &js, "gzip", "gzip bytes of the script"},
      {"br;q=0, gzip;q=0.5", &js, "gzip", "gzip bytes of the script"},
      {"*", &js, "br", "brotli bytes"},
      {"*, br;q=0", &js, "gzip", "gzip bytes of the script"},
      {"identity", &js, "", "plain script"},
      {"gzip;q=0.000", &js, "", "plain script"},
      {"br", &only, "", "only plain"},
      {"br, gzip", &only, "gzip", "gz only"},
  };
  for (const Case& tc : cases) {
    FileRecorder w;
    Request req = MakeRequest("GET", "/ui/app.js");
    if (tc.accept != "-") req.header.Set("Accept-Encoding", tc.accept);
    ASSERT_TRUE(ServeFileIfPresent(w, req, *tc.path));
    EXPECT_EQ(w.status(), 200) << tc.accept;
    EXPECT_EQ(w.body(), tc.body) << tc.accept;
    EXPECT_EQ(w.HeaderValue("Content-Encoding"), tc.coding) << tc.accept;
    // The type follows the name of the original file, not the sibling's .gz or .br ending.
    EXPECT_EQ(w.HeaderValue("Content-Type"), "text/javascript; charset=utf-8") << tc.accept;
    EXPECT_EQ(w.HeaderValue("Vary"), tc.coding.empty() ? "" : "Accept-Encoding") << tc.accept;
    EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(tc.body.size())) << tc.accept;
    if (!tc.coding.empty()) {
      // The tag is the sibling's own, so each representation is validated separately.
      EXPECT_EQ(w.HeaderValue("ETag"), TagOf(*tc.path + (tc.coding == "br" ? ".br" : ".gz"))) << tc.accept;
    }
  }
  // Ranges and conditions apply to the representation chosen.
  FileRecorder part;
  // The range counts bytes of the gzip sibling, which is 24 bytes long; its first four spell
  // "gzip".
  ServeFileIfPresent(part, MakeRequest("GET", "/ui/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}}),
                     js);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "gzip");
  EXPECT_EQ(part.HeaderValue("Content-Range"), "bytes 0-3/24");
  EXPECT_EQ(part.HeaderValue("Content-Encoding"), "gzip");
  FileRecorder cached;
  ServeFileIfPresent(cached,
                     MakeRequest("GET", "/ui/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", TagOf(js + ".gz")}}),
                     js);
  EXPECT_EQ(cached.status(), 304);
  EXPECT_EQ(cached.HeaderValue("Vary"), "Accept-Encoding");
  // Turned off, and for a file whose type comes from its content: the file itself.
  FileRecorder off;
  ServeFileIfPresent(off, MakeRequest("GET", "/ui/app.js", {{"Accept-Encoding", "gzip"}}), js, {.cache_control = "", .precompressed = false});
  EXPECT_EQ(off.body(), "plain script");
  // README has no extension, so its type is found by looking at the bytes, and those of a
  // compressed sibling would not reveal it.
  const std::string untyped = folder_.Write("README", "text");
  folder_.Write("README.gz", "zipped");
  FileRecorder sniffed;
  ServeFileIfPresent(sniffed, MakeRequest("GET", "/ui/README", {{"Accept-Encoding", "gzip"}}), untyped);
  EXPECT_EQ(sniffed.body(), "text");
}

// The second header shows merging and sorting together: 0-5 and 3-9 become {0, 10}, the suffix -3
// becomes {997, 3}, and the parts come in ascending order. The first has nothing to merge and
// keeps the request's order.
TEST_F(ServeFileTest, SeveralRangesMakeAMultipartBodyOfAnnouncedLength) {
  for (auto [header, parts] : std::vector<std::pair<std::string, std::vector<ByteRange>>>{
           {"bytes=10-11,0-1", {{10, 2}, {0, 2}}},
           {"bytes=20-29,0-5,3-9,-3", {{0, 10}, {20, 10}, {997, 3}}}}) {
    FileRecorder w;
    ServeFile(w, MakeRequest("GET", "/data.txt", {{"Range", header}}), path_);
    ASSERT_EQ(w.status(), 206) << header;
    const std::string type = w.HeaderValue("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is chosen by the responder, so it is read back from the header before the
    // expected body can be built.
    const std::string boundary = type.substr(prefix.size());
    EXPECT_GE(boundary.size(), 16u);

    std::string expected;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const ByteRange& r = parts[i];
      // The line break before a delimiter separates it from the preceding part's content, so the
      // first delimiter has none.
      if (i) expected += "\r\n";
      expected += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                  "Content-Range: bytes " + std::to_string(r.start) + "-" +
                  std::to_string(r.start + r.length - 1) + "/1000\r\n\r\n" +
                  content_.substr(r.start, r.length);
    }
    // The closing delimiter ends in two extra dashes. It counts towards Content-Length like the
    // rest of the framing.
    expected += "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(w.body(), expected) << header;
    EXPECT_EQ(w.HeaderValue("Content-Length"), std::to_string(expected.size())) << header;
    // One span per part: the file's bytes go through WriteFile and the framing around them does
    // not.
    EXPECT_EQ(w.spans.size(), parts.size());
  }
}

// No range can be satisfied in a file of zero bytes, yet the answer is an empty 200, not a 416.
TEST_F(ServeFileTest, EmptyFileIgnoresRange) {
  const std::string empty = folder_.Write("empty.txt", "");
  FileRecorder w;
  ServeFile(w, MakeRequest("GET", "/empty.txt", {{"Range", "bytes=0-9"}}), empty);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.HeaderValue("Content-Length"), "0");
  EXPECT_EQ(w.body(), "");
}

TEST_F(ServeFileTest, TypeFromExtensionIgnoresContentAndSniffsWithout) {
  const std::string html = "<!DOCTYPE html><html><body>hi</body></html>";
  struct Case {
    const char* name;
    const char* type;
  };
  // The same HTML is stored under three names. A known extension decides even when the content
  // disagrees, and only the name without one is judged by its bytes.
  for (const Case& c : {Case{"page.JS", "text/javascript; charset=utf-8"},
                        Case{"page.png", "image/png"},
                        Case{"page", "text/html; charset=utf-8"}}) {
    const std::string file = folder_.Write(c.name, html);
    FileRecorder w;
    ServeFile(w, MakeRequest("GET", std::string("/") + c.name), file);
    EXPECT_EQ(w.HeaderValue("Content-Type"), c.type) << c.name;
    EXPECT_EQ(w.body(), html);
  }
}

TEST_F(ServeFileTest, IndexHtmlRedirectsToItsFolder) {
  const std::string index = folder_.Write("docs/index.html", "<p>docs</p>");
  struct Case {
    const char* query;
    const char* location;
  };
  // The location is relative: resolved against /ui/docs/index.html, "./" means /ui/docs/, so the
  // responder need not know the prefix it is mounted under. The query is passed on as it came,
  // with %20 left encoded.
  for (const Case& c : {Case{"", "./"}, Case{"a=1&b=%20", "./?a=1&b=%20"}}) {
    Request req = MakeRequest("GET", "/ui/docs/index.html");
    req.raw_query = c.query;
    FileRecorder w;
    ServeFile(w, req, index);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.HeaderValue("Location"), c.location);
    EXPECT_EQ(w.body(), "");
    EXPECT_TRUE(w.spans.empty());
  }
}

TEST_F(ServeFileTest, FilesThatCannotBeOpenedGetAPlainTextStatus) {
  const std::string locked = folder_.Write("locked.txt", "x");
  ::chmod(locked.c_str(), 0);
  ::mkfifo((folder_.root() / "pipe").c_str(), 0644);
  struct Case {
    std::string path;
    int status;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test. The explicit length of 13 keeps the zero byte inside the last path; read as a C
  // string it would end at "data.txt".
  std::vector<Case> cases = {
      {(folder_.root() / "gone.txt").string(), 404},
      {path_ + "/below-a-file", 404},
      {folder_.root().string(), 404},             // a directory by the time it is opened
      {(folder_.root() / "pipe").string(), 403},  // opening must not wait for a writer
      {std::string("data.txt\0.png", 13), 404},
  };
  if (::geteuid() != 0) cases.push_back({locked, 403});  // root reads anything
  for (const Case& c : cases) {
    FileRecorder w;
    ServeFile(w, MakeRequest("GET", "/x"), c.path);
    EXPECT_EQ(w.status(), c.status) << c.path;
    EXPECT_EQ(w.HeaderValue("Content-Type"), "text/plain; charset=utf-8") << c.path;
    // Asks for presence directly, since HeaderValue would give "" for an empty header too.
    EXPECT_FALSE(w.headers().Has("Last-Modified")) << c.path;
    EXPECT_TRUE(w.spans.empty()) << c.path;
  }
}

// Files that changed long enough ago for the responder to keep them open, made once for
// the suite: the files changed by a test have names of their own.
class KeptFilesTest : public ::testing::Test {
 protected:
  // Several times the capacity, so that serving them in turn must push kept files out.
  static constexpr std::size_t kManyFiles = 3 * OpenFileCache::kCapacity;

  // Runs once for the suite, so the settle time is waited out a single time after the last file is
  // written.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempFolder>();
    for (const char* name : {"rewritten.txt", "renamed.txt", "locked.txt", "deleted.txt",
                             "now-a-folder.txt"}) {
      folder_->Write(name, "the first version\n");
    }
    for (std::size_t i = 0; i < kManyFiles; ++i) {
      folder_->Write("many/" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    }
    for (const auto& [name, versions] : Versions()) {
      for (std::size_t v = 0; v < versions.size(); ++v) {
        folder_->Write("v" + std::to_string(v + 1) + "/" + name, versions[v]);
      }
    }
    // The target is relative and is resolved from the folder the link lies in, so "current" leads
    // to the v1 folder beside it.
    fs::create_directory_symlink("v1", folder_->root() / "current");
    // A file changed more recently than the settle time is not kept open. The extra 50 ms gives
    // some margin.
    std::this_thread::sleep_for(OpenFileCache::kSettleTime + std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() { folder_.reset(); }

  // Two versions of each file under current/, of different lengths, so that the length
  // of one with the content of the other is caught as well.
  static const std::vector<std::pair<std::string, std::vector<std::string>>>& Versions() {
    // Built on first use and never changed, so the reader threads can share references to it
    // without locking.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> versions = {
        {"app.js", {"v1" + Pattern(30000), "v2" + Pattern(31000)}},
        {"style.css", {"v1" + Pattern(3000), "v2" + Pattern(3500)}},
    };
    return versions;
  }
  static std::string PathOf(const std::string& name) { return (folder_->root() / name).string(); }

  // Descriptors of this process open on `target`, as /proc names them.
  static std::size_t DescriptorsOn(const std::string& target) {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ignored;
      // A link that cannot be read yields an empty path, which does not match, so a descriptor
      // that vanishes during the walk does no harm. The names in /proc are resolved ones, so the
      // target must be free of symbolic links.
      if (fs::read_symlink(fd.path(), ignored) == target) ++count;
    }
    return count;
  }
  static std::size_t OpenDescriptors() {
    // Includes the descriptor the directory walk itself uses. Both counts in a comparison contain
    // it, so it cancels out.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                                  fs::directory_iterator()));
  }

  static inline std::unique_ptr<TempFolder> folder_;
};

// Serves a file so that it is kept open, changes what its path names, and expects the next answers
// to reflect the change at once.
TEST_F(KeptFilesTest, AnswersFollowWhatThePathNamesNow) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    // False for a missing path or a directory, which leaves the answer to the caller. A file that
    // exists but may not be read counts as present and is answered with 403.
    bool present;  // what ServeFileIfPresent says
    int status;
    std::string body;  // for 200
  };
  const std::string longer = "the second version, longer than the first\n";
  std::vector<Case> cases = {
      {"rewritten.txt",
       [&](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << longer;
       },
       true, 200, longer},
      {"renamed.txt",
       [&](const std::string& path) {
         // Unlike the rewrite in place, the rename puts a different inode under the same name.
         std::ofstream(path + ".new", std::ios::binary) << longer;
         fs::rename(path + ".new", path);
       },
       true, 200, longer},
      {"deleted.txt", [](const std::string& path) { fs::remove(path); }, false, 404, ""},
      {"now-a-folder.txt",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       false, 404, ""},
  };
  if (::geteuid() != 0) {  // root reads anything
    cases.push_back({"locked.txt", [](const std::string& path) { ::chmod(path.c_str(), 0); },
                     true, 403, ""});
  }
  for (const Case& c : cases) {
    const std::string path = PathOf(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
      FileRecorder w;
      ServeFile(w, MakeRequest("GET", "/x"), path);
      ASSERT_EQ(w.body(), "the first version\n") << c.name;
      // Checks the precondition: without a descriptor still open here, the rest of the case would
      // pass without testing the cache.
      ASSERT_EQ(DescriptorsOn(path), 1u) << c.name << ": the file is kept open";
    }
    c.change(path);
    struct stat after {};
    // Confirms that the inode did not change, so the responder has to notice this rewrite by
    // something other than file identity.
    if (std::string_view(c.name) == "rewritten.txt") {
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      ASSERT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
    }

    FileRecorder declined;
    EXPECT_EQ(ServeFileIfPresent(declined, MakeRequest("GET", "/x"), path), c.present) << c.name;
    FileRecorder w;
    ServeFile(w, MakeRequest("GET", "/x"), path);
    for (const FileRecorder* answer : {&declined, &w}) {
      // When the call declined there is no answer to look at; only ServeFile goes on to write the
      // 404.
      if (answer == &declined && !c.present) continue;
      EXPECT_EQ(answer->status(), c.status) << c.name;
      if (c.status == 200) {
        EXPECT_EQ(answer->body(), c.body) << c.name;
        EXPECT_EQ(answer->HeaderValue("Content-Length"), std::to_string(c.body.size())) << c.name;
      }
    }
    // The descriptor of the file the name led to before is let go.
    EXPECT_EQ(DescriptorsOn(path + " (deleted)"), 0u) << c.name;
  }
}

TEST_F(KeptFilesTest, AtMostTheBoundOfFilesStaysOpen) {
  const std::size_t before = OpenDescriptors();
  // The second pass asks again for files pushed out during the first, so reopening is covered as
  // well as eviction.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < kManyFiles; ++i) {
      const std::string name = "many/" + std::to_string(i) + ".txt";
      FileRecorder w;
      ASSERT_TRUE(ServeFileIfPresent(w, MakeRequest("GET", "/" + name), PathOf(name)));
      ASSERT_EQ(w.body(), "file " + std::to_string(i));
    }
  }
  EXPECT_EQ(OpenFileCache::Shared().size(), OpenFileCache::kCapacity);
  // An upper bound and not an exact count, because files kept by earlier tests may already be
  // included in the first number.
  EXPECT_LE(OpenDescriptors(), before + OpenFileCache::kCapacity);
}

// A small file is served from memory once kept: rewriting it in place with other bytes of
// the same length must still show the new bytes.
TEST_F(KeptFilesTest, AFileRewrittenToTheSameLengthShowsItsNewBytes) {
  TempFolder folder;
  folder.Write("same.css", "a { color: red; }\n");
  std::this_thread::sleep_for(OpenFileCache::kSettleTime + std::chrono::milliseconds(50));
  const std::string path = (folder.root() / "same.css").string();
  for (const char* body : {"a { color: red; }\n", "b { color: red; }\n"}) {
    // The first request can open and keep the file; the second can then be answered from what was
    // kept.
    for (int i = 0; i < 2; ++i) {
      FileRecorder w;
      ServeFile(w, MakeRequest("GET", "/x"), path);
      EXPECT_EQ(w.body(), body);
    }
    // Opening for both reading and writing does not truncate, so just the first byte changes, from
    // 'a' to 'b', and length and inode stay the same. The write after the second round changes
    // nothing.
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "b";
  }
}

// Two threads serve the same files while a third keeps switching the folder they are in
// between two versions; every answer must be one whole version with its own length.
TEST_F(KeptFilesTest, ConcurrentRequestsWhileTheFilesAreReplaced) {
  constexpr int kRequestsPerThread = 2000;
  constexpr int kMaxSwitches = 200000;
  const auto& files = Versions();
  // Counts the reader threads still running, and tells the switcher when to stop.
  std::atomic<int> readers_left = 2;
  std::atomic<int> wrong_answers = 0;
  // Starting at 0 and 1 makes the two threads begin with different files and then alternate. Wrong
  // answers are counted and checked once after the joins.
  auto reader = [&](int first) {
    for (int i = 0; i < kRequestsPerThread; ++i) {
      const auto& [name, versions] = files[static_cast<std::size_t>(first + i) % files.size()];
      FileRecorder w;
      ServeFile(w, MakeRequest("GET", "/x"), PathOf("current/" + name));
      // A mix of the versions cannot pass: they start with "v1" or "v2" and differ in length,
      // 30002 against 31002 bytes for app.js.
      const bool whole = w.body() == versions[0] || w.body() == versions[1];
      if (w.status() != 200 || !whole ||
          w.HeaderValue("Content-Length") != std::to_string(w.body().size())) {
        ++wrong_answers;
      }
    }
    --readers_left;
  };
  std::thread switcher([&] {
    const fs::path link = folder_->root() / "current", next = folder_->root() / "current.next";
    for (int i = 0; i < kMaxSwitches && readers_left > 0; ++i) {
      // The new link is made under a side name and renamed over the old one, which is atomic, so
      // "current" never goes missing. Removing and recreating it would let readers see a 404. The
      // first switch goes to v2, because setup left the link on v1.
      fs::create_directory_symlink(i % 2 ? "v1" : "v2", next);
      fs::rename(next, link);
    }
  });
  std::thread a(reader, 0), b(reader, 1);
  a.join();
  b.join();
  switcher.join();
  EXPECT_EQ(wrong_answers, 0);
}

// With look-ups trusted for a while, what the path showed (here: nothing, then a file)
// stands until it is older than the route's validity.
TEST(TrustedLookUpsTest, APathShowsWhatItWasUntilTheResultRunsOut) {
  TempFolder folder;
  const std::string path = (folder.root() / "later.css").string();
  // An hour is far longer than the test runs, so a remembered result does not expire under these
  // options.
  const FileOptions trusting{.lookup_valid = std::chrono::hours(1)};
  FileRecorder before;
  EXPECT_FALSE(ServeFileIfPresent(before, MakeRequest("GET", "/ui/later.css"), path, trusting));

  folder.Write("later.css", "a {}\n");
  FileRecorder still;
  EXPECT_FALSE(ServeFileIfPresent(still, MakeRequest("GET", "/ui/later.css"), path, trusting));
  // The default options do not rely on the remembered miss, so this request finds the new file
  // although the trusting one did not.
  FileRecorder untrusting;
  ASSERT_TRUE(ServeFileIfPresent(untrusting, MakeRequest("GET", "/ui/later.css"), path));
  EXPECT_EQ(untrusting.body(), "a {}\n");

  // After a nanosecond the old result has run out, so the path is looked up again. The fresh
  // result replaces the remembered miss, which the last step below relies on.
  const FileOptions brief{.lookup_valid = std::chrono::nanoseconds(1)};
  FileRecorder after;
  ASSERT_TRUE(ServeFileIfPresent(after, MakeRequest("GET", "/ui/later.css"), path, brief));
  EXPECT_EQ(after.status(), 200);
  EXPECT_EQ(after.body(), "a {}\n");
  fs::remove(path);
  // Trusting the look-up does not mean trusting the file to open: the failed open still turns into
  // false with nothing written, so the caller can answer in its own way.
  FileRecorder trusted;
  EXPECT_FALSE(ServeFileIfPresent(trusted, MakeRequest("GET", "/ui/later.css"), path, trusting))
      << "remembered as present, but the open finds it gone";
  EXPECT_EQ(trusted.body(), "");
}

TEST(TrustedLookUpsTest, ResultsRunOutAndTheOldestMakesRoom) {
  PathLookups lookups;
  // Times are passed in rather than read from a clock, so expiry is tested exactly and without
  // sleeping.
  const auto start = PathLookups::Clock::time_point{} + std::chrono::hours(1);
  PathLookups::Result missing{.error = ENOENT};
  lookups.Remember("/a", missing, start);
  ASSERT_TRUE(lookups.Find("/a", std::chrono::seconds(5), start + std::chrono::seconds(4)));
  EXPECT_EQ(lookups.Find("/a", std::chrono::seconds(5), start)->error, ENOENT);
  // The limit is exclusive: with a validity of five seconds, a result four seconds old is used and
  // one exactly five seconds old is not.
  EXPECT_FALSE(lookups.Find("/a", std::chrono::seconds(5), start + std::chrono::seconds(5)));
  EXPECT_FALSE(lookups.Find("/b", std::chrono::seconds(5), start));

  // Remembering a path again replaces its result and its time. Asked at 12 seconds, the entry from
  // 10 seconds is two seconds old and shows no error.
  lookups.Remember("/a", PathLookups::Result{}, start + std::chrono::seconds(10));
  EXPECT_EQ(lookups.Find("/a", std::chrono::seconds(5), start + std::chrono::seconds(12))->error, 0);
  // Adds as many new names as the table holds while "/a" is still in it, which is one too many.
  for (std::size_t i = 0; i < PathLookups::kCapacity; ++i) {
    lookups.Remember("/f" + std::to_string(i), missing, start);
  }
  EXPECT_EQ(lookups.size(), PathLookups::kCapacity);
  // "/a" bears a later time than the new entries, so it went because it was remembered before them
  // and not because its time was earliest. The two-hour validity rules out expiry as the cause.
  EXPECT_FALSE(lookups.Find("/a", std::chrono::hours(2), start)) << "the oldest gave way";
  // The next entry in line survives, so no more room was made than needed.
  EXPECT_TRUE(lookups.Find("/f0", std::chrono::hours(2), start));
}

}  // namespace
}  // namespace http
