/*
 * Checks serving files under the /ui/ prefix from a temporary folder tree that is built for each
 * test and removed after it. The same table of requests runs once through an in-memory recorder
 * and once through a server, and both must give the same answers. The route answers with a file, a
 * redirect or a refusal, or it declines, and the router turns a declined request into a 404.
 * Further tests cover paths and links leading out of the folder, byte ranges, HEAD, conditional
 * requests and sizes around the writer's inline limit.
 */
#include "router/static.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/connection_writer.hpp"
#include "http/recorder.hpp"
#include "router/router.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"
#include "support/process_guards.hpp"

namespace router {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "TOP-SECRET-MARKER";

// root/secret.txt lies outside the served folder root/www; two symbolic links inside
// the folder lead out of it.
class StaticFolder {
 public:
  StaticFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "static-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    www_ = root_ / "www";
    Write(root_ / "secret.txt", kSecret);
    Write(root_ / "www-secret.txt", kSecret);  // shares the folder's name as a prefix
    // These two names differ in case alone, so the tests need a file system that tells them apart;
    // otherwise the second write would replace the first.
    Write(www_ / "app.js", "lower app");
    Write(www_ / "App.js", "upper app");
    Write(www_ / "a..b.txt", "dots");
    Write(www_ / "docs" / "index.html", "<p>docs</p>");
    Write(www_ / "docs" / "guide.txt", "guide");
    // Link targets are resolved from the folder the link stands in: "../secret.txt" seen from www
    // is root/secret.txt, and ".." is root itself.
    fs::create_symlink("../secret.txt", www_ / "link-out");
    fs::create_directory_symlink("..", www_ / "dir-out");
    fs::create_symlink("nowhere", www_ / "dangling");
  }
  ~StaticFolder() {
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor. Links are
    // removed themselves, not what they point to.
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  const fs::path& www() const { return www_; }

 private:
  static void Write(const fs::path& file, std::string_view content) {
    // An ofstream creates no folders, so they come first; this is also what creates www before the
    // links are put into it.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }
  fs::path root_;
  fs::path www_;
};

// A request as the server builds it from a raw target: the path percent-decoded.
http::Request RequestFor(std::string method, std::string_view target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::string(target);
  // The query is split off before decoding, so an encoded %3F stays part of the path. Without a
  // query, find gives npos and substr takes the whole target.
  auto query = target.find('?');
  if (query != std::string_view::npos) req.raw_query = std::string(target.substr(query + 1));
  req.path = http::PathUnescape(target.substr(0, query)).value();
  return req;
}

struct Answer {
  int status;
  std::string body;
  std::string location;
  std::string content_type;
};

Answer Serve(const Router& router, std::string method, std::string_view target) {
  http::ResponseRecorder w;
  http::Request req = RequestFor(std::move(method), target);
  router.ServeHTTP(w, req);
  return {w.status(), w.body(), std::string(w.headers().Get("Location").value_or("")),
          std::string(w.headers().Get("Content-Type").value_or(""))};
}

class StaticRouteTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the folder exists when its path is handed to
  // the router. Being declared first, it also outlives the router.
  StaticRouteTest() { router_.Static("/ui/", folder_.www().string()); }
  StaticFolder folder_;
  Router router_;
};

// What the route answers, run through the in-memory recorder and through a loopback
// server alike: the server's own reading of the raw target must not change it.
struct StaticCase {
  const char* method;
  const char* target;
  int status;
  std::string body;
  const char* location = "";
};

// Built once and shared by the recorder and server tests. refused has to stand before cases, whose
// rows copy it.
const std::vector<StaticCase>& StaticCases() {
  static const std::string refused = "No .. in paths allowed";
  // Two dots in a row are refused whether or not the file exists: /ui/../secret and the existing
  // a..b.txt both give 403. An index.html is redirected to its folder with the query kept, though
  // the folder itself answers 404.
  static const std::vector<StaticCase> cases = {
      {"GET", "/ui/app.js", 200, "lower app"},
      {"GET", "/UI/App.js", 200, "upper app"},  // the file name in the request's case
      {"GET", "/Ui/app.js", 200, "lower app"},
      {"GET", "/ui//app.js", 200, "lower app"},
      {"GET", "/ui/./docs//guide.txt", 200, "guide"},
      {"POST", "/ui/app.js", 200, "lower app"},
      {"DELETE", "/ui/app.js", 200, "lower app"},
      {"GET", "/ui/docs/index.html", 301, "", "./"},
      {"GET", "/ui/docs/index.html?v=2", 301, "", "./?v=2"},
      {"GET", "/ui/../secret", 403, refused},
      {"GET", "/ui/a..b.txt", 403, refused},  // refused although it exists
      {"GET", "/ui/%2e%2e/secret.txt", 403, refused},
      {"GET", "/ui/docs/..", 403, refused},
      {"GET", "/ui/", 404, "Not Found: /ui/"},  // the folder itself
      {"GET", "/ui", 404, "Not Found: /ui"},    // the prefix does not match
      {"GET", "/ui/missing.js", 404, "Not Found: /ui/missing.js"},
      {"GET", "/ui/docs", 404, "Not Found: /ui/docs"},
      {"GET", "/ui/docs/", 404, "Not Found: /ui/docs/"},
      {"GET", "/ui/dangling", 404, "Not Found: /ui/dangling"},
      {"GET", "/ui/app.js/x", 404, "Not Found: /ui/app.js/x"},
  };
  return cases;
}

TEST_F(StaticRouteTest, ServesRefusesAndDeclines) {
  for (const StaticCase& c : StaticCases()) {
    Answer a = Serve(router_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
    if (c.status == 403 || c.status == 404) {
      EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << c.target;
    }
  }
}

TEST_F(StaticRouteTest, DecliningWritesNothing) {
  // The route is called directly, because the router would cover a declined request with its own
  // 404 response.
  Static route(folder_.www().string());
  for (const char* target : {"/ui/", "/ui/missing.js", "/ui/docs", "/ui/dangling"}) {
    http::ResponseRecorder w;
    http::Request req = RequestFor("GET", target);
    EXPECT_FALSE(route.Handle("/ui/", w, req, nullptr)) << target;
    EXPECT_FALSE(w.wrote_header()) << target;
    EXPECT_TRUE(w.headers().empty()) << target;
  }
}

TEST_F(StaticRouteTest, FolderSettingIsRelativeToTheWorkingDirectory) {
  testsupport::WorkingDirectoryGuard cwd;
  // The working directory is a setting of the whole process; from here on the relative folder
  // names below are read against root.
  fs::current_path(folder_.root());
  Router relative, empty;
  relative.Static("/ui/", "www");
  empty.Static("/ui/", "");
  EXPECT_EQ(Serve(relative, "GET", "/ui/app.js").body, "lower app");
  // An empty folder name means the working directory, here root, so secret.txt lies inside the
  // served folder and is expected to be found.
  EXPECT_EQ(Serve(empty, "GET", "/ui/secret.txt").body, kSecret);
  EXPECT_EQ(Serve(empty, "GET", "/ui/www/App.js").body, "upper app");
  EXPECT_EQ(Serve(empty, "GET", "/ui/").status, 404);  // the working directory itself
}

TEST_F(StaticRouteTest, MissingFolderDeclinesEverything) {
  Router router;
  router.Static("/ui/", (folder_.root() / "no-such-folder").string());
  EXPECT_EQ(Serve(router, "GET", "/ui/app.js").body, "Not Found: /ui/app.js");
}

// Spellings that try to leave the folder. None may serve a byte of the secret, except
// by way of a symbolic link that stands inside the folder (links are followed).
TEST_F(StaticRouteTest, TraversalCorpusNeverLeavesTheFolder) {
  // The spellings vary the dots, the slashes and the encoding. %252e decodes once to the literal
  // text %2e, %c0%ae is an overlong UTF-8 form of a dot, and %00 is a null byte, which would end a
  // C string early.
  const std::vector<const char*> corpus = {
      "/ui/../secret.txt",         "/ui/..%2fsecret.txt",       "/ui/%2e%2e%2fsecret.txt",
      "/ui/%2E%2E/secret.txt",     "/ui/.%2e/secret.txt",       "/ui/%2e./secret.txt",
      "/ui/docs/../../secret.txt", "/ui//../secret.txt",        "/ui/./../secret.txt",
      "/ui/..\\secret.txt",        "/ui/%5c..%5csecret.txt",    "/ui/..%5csecret.txt",
      "/ui/%252e%252e/secret.txt", "/ui/%c0%ae%c0%ae/secret.txt", "/ui/%c0%2e%c0%2e/secret.txt",
      "/ui/%e0%80%ae%e0%80%ae/secret.txt", "/ui/%00../secret.txt", "/ui/app.js%00/../../secret.txt",
      "/ui/%00",                   "/ui/app.js%00.png",         "/ui/../www-secret.txt",
      "/ui/...",                   "/ui/....//secret.txt",      "/ui//secret.txt",
      "/ui///root/secret.txt",     "/ui/%2fsecret.txt",         "/UI/%2E%2E/SECRET.TXT",
  };
  for (const char* target : corpus) {
    Answer a = Serve(router_, "GET", target);
    EXPECT_EQ(a.body.find(kSecret), std::string::npos) << target << " -> " << a.status;
    // Looking for the marker alone would miss some other file being served, so a 200 is ruled out
    // as well.
    EXPECT_NE(a.status, 200) << target;
  }
  EXPECT_EQ(Serve(router_, "GET", "/ui/link-out").body, kSecret);
  EXPECT_EQ(Serve(router_, "GET", "/ui/dir-out/secret.txt").body, kSecret);
  EXPECT_EQ(Serve(router_, "GET", "/ui/dir-out/").status, 404);
}

using testsupport::OneShot;

TEST_F(StaticRouteTest, OverLoopbackServer) {
  testsupport::TestServer server(router_.Handler());
  for (const StaticCase& c : StaticCases()) {
    auto r = testsupport::Fetch(server.port(), OneShot(c.method, c.target));
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(std::string(r->headers.Get("Location").value_or("")), c.location) << c.target;
  }

  // The raw targets reach the server's own decoding; whatever it makes of them, no byte
  // of the secret comes back.
  for (const char* target :
       {"/ui/../secret.txt", "/ui/%2e%2e/secret.txt", "/ui/..%2fsecret.txt", "/ui/..\\secret.txt",
        "/ui/%c0%ae%c0%ae/secret.txt", "/ui/app.js%00/../../secret.txt", "/ui/%00",
        "/ui/./../secret.txt", "/ui/%252e%252e/secret.txt", "/ui/../www-secret.txt"}) {
    auto r = testsupport::Fetch(server.port(), OneShot("GET", target));
    if (!r) continue;  // a target the server would not even parse
    EXPECT_EQ(r->body.find(kSecret), std::string::npos) << target;
    EXPECT_NE(r->status, 200) << target;
  }
}

TEST_F(StaticRouteTest, RangesAndHeadOverLoopbackServer) {
  std::string content;
  // 3 << 20 makes 3,145,728 bytes. As 26 divides no power of two, a block of such a size sent out
  // of place shifts the letters and shows up in the comparison.
  for (int i = 0; i < (3 << 20); ++i) content.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(folder_.www() / "big.txt", std::ios::binary) << content;
  testsupport::TestServer server(router_.Handler());

  auto whole = testsupport::Fetch(server.port(), OneShot("GET", "/ui/big.txt"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_FALSE(whole->chunked);
  EXPECT_EQ(whole->headers.Get("Content-Length"), std::to_string(content.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(whole->body == content);
  const std::string modified(whole->headers.Get("Last-Modified").value_or(""));
  ASSERT_FALSE(modified.empty());

  auto head = testsupport::Fetch(server.port(), OneShot("HEAD", "/ui/big.txt"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(head->body.empty());

  // A range of -5 asks for the last five bytes: 3145723-3145727 of 3145728, as the end position is
  // included.
  auto part = testsupport::Fetch(server.port(), OneShot("GET", "/ui/big.txt", "Range: bytes=-5\r\n"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(content.size() - 5));
  EXPECT_EQ(part->headers.Get("Content-Range"),
            "bytes " + std::to_string(content.size() - 5) + "-" +
                std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));

  // Two ranges of two bytes each come back as one multipart body. Its Content-Length counts the
  // boundaries and part headers too, so it is compared with the size of the received body.
  auto parts = testsupport::Fetch(server.port(),
                                  OneShot("GET", "/ui/big.txt", "Range: bytes=0-1,1048576-1048577\r\n"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->status, 206);
  EXPECT_FALSE(parts->chunked);
  EXPECT_TRUE(std::string(parts->headers.Get("Content-Type").value_or(""))
                  .starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(parts->headers.Get("Content-Length"), std::to_string(parts->body.size()));

  auto unchanged = testsupport::Fetch(
      server.port(), OneShot("GET", "/ui/big.txt", "If-Modified-Since: " + modified + "\r\n"));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_TRUE(unchanged->body.empty());

  // The start lies past the end of the 3,145,728-byte file, so there is no range to send;
  // Content-Range then has a star in its place and still gives the length.
  auto beyond = testsupport::Fetch(server.port(),
                                   OneShot("GET", "/ui/big.txt", "Range: bytes=99999999-\r\n"));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);
  EXPECT_EQ(beyond->headers.Get("Content-Range"), "bytes */" + std::to_string(content.size()));
}

// Small files leave in the same write as their headers, larger ones after them: both
// must arrive whole and framed by their length, also when byte ranges mix part headers
// with file bytes, and a FIFO is refused rather than read.
TEST_F(StaticRouteTest, FilesAroundTheInlineSizeOverLoopbackServer) {
  constexpr std::size_t kInline = http::ConnectionWriter::kInlineFileSize;
  std::vector<std::string> contents;
  // The sizes sit just below, at and just above the limit, with a single byte and three times the
  // limit as the extremes. Taken from the constant, they follow it if it changes.
  for (std::size_t size : {std::size_t{1}, kInline - 1, kInline, kInline + 1, 3 * kInline}) {
    std::string content;
    for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('A' + i * 7 % 26));
    std::ofstream(folder_.www() / ("f" + std::to_string(size) + ".txt"), std::ios::binary)
        << content;
    contents.push_back(std::move(content));
  }
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((folder_.www() / "pipe").c_str(), 0644), 0);
  testsupport::TestServer server(router_.Handler());

  for (const std::string& content : contents) {
    const std::string target = "/ui/f" + std::to_string(content.size()) + ".txt";
    auto whole = testsupport::Fetch(server.port(), OneShot("GET", target));
    ASSERT_TRUE(whole) << target;
    EXPECT_EQ(whole->status, 200) << target;
    EXPECT_FALSE(whole->chunked) << target;
    EXPECT_EQ(whole->headers.Get("Content-Length"), std::to_string(content.size())) << target;
    EXPECT_EQ(whole->headers.Get("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_TRUE(whole->body == content) << target;
    // The one-byte file stops here: size() - 2 would wrap around below, and substr would throw.
    if (content.size() < 4) continue;

    auto parts = testsupport::Fetch(server.port(), OneShot("GET", target, "Range: bytes=0-0,-2\r\n"));
    ASSERT_TRUE(parts) << target;
    EXPECT_EQ(parts->status, 206) << target;
    EXPECT_EQ(parts->headers.Get("Content-Length"), std::to_string(parts->body.size())) << target;
    const std::string tail = content.substr(content.size() - 2);
    // A part is a header block, a blank line, the bytes, then a line break and the next boundary.
    // Matching that whole run shows that range 0-0 brought the first byte and nothing more.
    EXPECT_NE(parts->body.find("\r\n\r\n" + content.substr(0, 1) + "\r\n--"), std::string::npos)
        << target;
    EXPECT_NE(parts->body.find("\r\n\r\n" + tail + "\r\n--"), std::string::npos) << target;
  }

  // The FIFO exists but is no regular file, and its 403 sets it apart from a missing name, which
  // gives 404.
  auto pipe = testsupport::Fetch(server.port(), OneShot("GET", "/ui/pipe"));
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->status, 403);
}

}  // namespace
}  // namespace router
