// How the server frames what handlers write: Content-Length versus chunked, sniffed
// types, HEAD, HTTP/1.0, Date, and header text that could split a response; and how
// strictly it reads the framing of requests.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/file_responder.hpp"
#include "http/http_date.hpp"
#include "http/server.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace http {
namespace {

using testsupport::Fetch;
using testsupport::RawClient;
using testsupport::TestServer;

// Builds a request head with no body. `extra` must hold whole field lines, each ending in CRLF,
// because the CRLF added after it is the empty line that ends the head. Host is always sent.
std::string RequestText(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view version = "HTTP/1.1") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) +
         "\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

// Byte i is 'a' + i % 26, so lost or shifted bytes show up in a comparison unless the shift is a
// multiple of 26. Pattern(28) ends in "zab".
std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Answers /small, /large (streamed in pieces), /declared (Content-Length set), /empty,
// /nocontent and /html, so that one server covers the framing table.
void Routes(ResponseWriter& w, Request& r) {
  // A path that matches no branch falls through and writes nothing, so it is answered like /empty,
  // not with a 404.
  if (r.path == "/small") {
    w.Write("small body");
  } else if (r.path == "/large") {
    std::string piece = Pattern(3000);
    // 40 pieces of 3000 bytes make 120000, with no length declared. 3000 is not a multiple of 26,
    // so each piece starts again at 'a' and the whole body is not Pattern(120000).
    for (int i = 0; i < 40; ++i) w.Write(piece);
  } else if (r.path == "/declared") {
    std::string body = Pattern(100000);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.Header().Set("Content-Type", "application/x-test");
    for (std::size_t at = 0; at < body.size(); at += 1000) w.Write(std::string_view(body).substr(at, 1000));
  } else if (r.path == "/empty") {
    // writes nothing
  } else if (r.path == "/nocontent") {
    w.WriteHeader(204);
    // A 204 answer may not have a body, so these bytes must never reach the client; there they
    // would be read as the start of the next response.
    w.Write("dropped");
  } else if (r.path == "/html") {
    w.Write("<!DOCTYPE html><title>t</title>");
  }
}

TEST(FramingTest, SmallBodiesGetLengthLargeOnesChunks) {
  TestServer server(Routes);
  // One connection carries all the requests of this test, so an answer whose framing is off by a
  // byte also spoils the ones after it.
  RawClient client(server.port());

  auto small = client.RoundTrip(RequestText("GET", "/small"));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->chunked);
  EXPECT_EQ(small->headers.Get("Content-Length"), "10");
  EXPECT_EQ(small->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(small->body, "small body");

  auto large = client.RoundTrip(RequestText("GET", "/large"));
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->chunked);
  EXPECT_FALSE(large->headers.Has("Content-Length"));
  EXPECT_EQ(large->body.size(), 120000u);
  // Only the first piece is compared, since the alphabet restarts at every 3000 bytes; the size
  // check above covers the rest.
  EXPECT_EQ(large->body.substr(0, 3000), Pattern(3000));

  auto declared = client.RoundTrip(RequestText("GET", "/declared"));
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  EXPECT_EQ(declared->headers.Get("Content-Length"), "100000");
  // A type set by the handler wins over the sniffed one, although this body is plain letters.
  EXPECT_EQ(declared->headers.Get("Content-Type"), "application/x-test");
  EXPECT_EQ(declared->body, Pattern(100000));

  auto html = client.RoundTrip(RequestText("GET", "/html"));
  ASSERT_TRUE(html);
  EXPECT_EQ(html->headers.Get("Content-Type"), "text/html; charset=utf-8");

  auto empty = client.RoundTrip(RequestText("GET", "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->headers.Get("Content-Length"), "0");
  // With no body there is nothing to sniff, so no type may be claimed, while the length is still
  // stated as 0.
  EXPECT_FALSE(empty->headers.Has("Content-Type"));
  EXPECT_EQ(empty->body, "");

  auto nocontent = client.RoundTrip(RequestText("GET", "/nocontent"));
  ASSERT_TRUE(nocontent);
  EXPECT_EQ(nocontent->status, 204);
  EXPECT_FALSE(nocontent->headers.Has("Content-Length"));
  EXPECT_EQ(nocontent->body, "");

  // Every answer above came over one connection, so each was framed exactly.
  EXPECT_TRUE(client.RoundTrip(RequestText("GET", "/small")));
}

TEST(FramingTest, EveryResponseCarriesADate) {
  TestServer server(Routes);
  // The paths cover a counted body, a chunked one, an empty one, a bodiless status and a path that
  // Routes does not know.
  for (std::string_view path : {"/small", "/large", "/empty", "/nocontent", "/missing"}) {
    auto r = Fetch(server.port(), RequestText("GET", path));
    ASSERT_TRUE(r) << path;
    auto date = r->headers.Get("Date");
    ASSERT_TRUE(date) << path;
    auto parsed = ParseHTTPDate(*date);
    ASSERT_TRUE(parsed) << *date;
    // An HTTP date has whole seconds only, so even a fresh one lags by up to a second; the five
    // seconds also leave room for a slow run.
    auto skew = std::chrono::system_clock::now() - *parsed;
    EXPECT_LT(std::chrono::abs(skew), std::chrono::seconds(5));
  }
  // This request line has neither target nor version, so the answer is an error made by the
  // server, and it needs a Date as well.
  auto bad = Fetch(server.port(), "BROKEN\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->headers.Has("Date"));
}

TEST(FramingTest, HeadAnswersCarryNoBody) {
  TestServer server(Routes);
  RawClient client(server.port());
  // The answer announces 10 bytes that never follow, so the client has to be told that this is a
  // HEAD, or it would wait for them.
  auto small = client.RoundTrip(RequestText("HEAD", "/small"), /*head_request=*/true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->headers.Get("Content-Length"), "10");
  EXPECT_EQ(small->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  auto large = client.RoundTrip(RequestText("HEAD", "/large"), true);
  ASSERT_TRUE(large);
  // The same path is chunked under GET. Without a body there are no chunks to announce.
  EXPECT_FALSE(large->headers.Has("Transfer-Encoding"));
  auto declared = client.RoundTrip(RequestText("HEAD", "/declared"), true);
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->headers.Get("Content-Length"), "100000");
  // Had any body byte been sent, this answer would not parse as the next response.
  auto after = client.RoundTrip(RequestText("GET", "/small"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "small body");
}

TEST(FramingTest, Http10NeverChunksAndKeepsAliveOnlyWhenAsked) {
  TestServer server(Routes);
  {
    // HTTP/1.0 closes by default, so without a keep-alive request the server must say close and
    // then do it, even though the length is known.
    RawClient client(server.port());
    auto r = client.RoundTrip(RequestText("GET", "/small", "", "HTTP/1.0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose());
  }
  {
    RawClient client(server.port());
    auto r = client.RoundTrip(RequestText("GET", "/small", "Connection: keep-alive\r\n", "HTTP/1.0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
    EXPECT_EQ(r->headers.Get("Content-Length"), "10");
    // Keep-alive is asked for again, but it cannot be granted: HTTP/1.0 has no chunks and the
    // length is unknown, so only closing the connection can mark the end of the 120000 bytes.
    auto again = client.RoundTrip(RequestText("GET", "/large", "Connection: keep-alive\r\n", "HTTP/1.0"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->chunked);
    EXPECT_FALSE(again->headers.Has("Content-Length"));
    EXPECT_EQ(again->body.size(), 120000u);  // ended by the close
    EXPECT_TRUE(client.WaitForClose());
  }
}

TEST(FramingTest, ConnectionCloseIsHonouredBothWays) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // Here the handler asks for the close, while the request to /bye itself leaves the connection
    // open. The first block below covers the opposite case, where the client asks.
    if (r.path == "/bye") w.Header().Set("Connection", "close");
    w.Write("x");
  });
  {
    RawClient client(server.port());
    auto r = client.RoundTrip(RequestText("GET", "/", "Connection: close\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose());
  }
  {
    RawClient client(server.port());
    auto r = client.RoundTrip(RequestText("GET", "/bye"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(client.WaitForClose());
  }
}

TEST(FramingTest, HeaderTextNeverSplitsTheResponse) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Path", r.path);  // the decoded path may hold CR and LF
    // If written as it stands, this value would add a field, end the head early and start a false
    // body.
    w.Header().Set("X-Value", "a\r\nX-Injected: 1\r\n\r\nbody");
    // Names need the same care as values, so the line break stands in the name here.
    w.Header().Add("X-Name\r\nX-Injected", "2");
    // The explicit length 3 keeps the NUL and the 'b'; built from the literal alone, the string
    // would stop at "a".
    w.Header().Set("X-Nul", std::string("a\0b", 3));
    w.Write("ok");
  });
  RawClient client(server.port());
  // The raw bytes are read instead of a parsed answer, so that no parser can hide a stray line
  // break. "Connection: close" is needed for ReadUntilClose to come to an end.
  ASSERT_TRUE(client.Send(RequestText("GET", "/p%0D%0AX-Injected:%203%0d%0a", "Connection: close\r\n")));
  std::string raw = client.ReadUntilClose();
  auto end = raw.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << raw;
  // The two extra bytes keep the CRLF of the last field, so that the loop below finds an ending
  // for every line.
  std::string head = raw.substr(0, end + 2);
  EXPECT_EQ(raw.substr(end + 4), "ok");
  // The text X-Injected may survive inside a line, where it is harmless data. It must not begin
  // one.
  EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << head;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  // Every line ends in CRLF and no CR or LF stands anywhere else.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < head.size();) {
    auto eol = head.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos);
    std::string line = head.substr(at, eol - at);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    at = eol + 2;
    ++lines;
  }
  // The status line, the four fields set by the handler and Date make six, which shows that the
  // loop did not run over a nearly empty head.
  EXPECT_GE(lines, 6u);
  // The path decodes to "/p", CRLF, "X-Injected: 3", CRLF. Both line breaks are removed and the
  // rest is joined into one value.
  EXPECT_NE(head.find("X-Path: /pX-Injected: 3\r\n"), std::string::npos) << head;
}

TEST(FramingTest, DeclaredLengthIsEnforced) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", "5");
    if (r.path == "/long") {
      // Ten bytes are offered against a declared five: Write reports failure, yet the first five
      // are still sent, as the client's check of "01234" shows.
      EXPECT_FALSE(w.Write("0123456789"));
    } else {
      w.Write("012");
    }
  });
  RawClient client(server.port());
  // /long has to come first, because it leaves the connection usable while /short ends it.
  auto r = client.RoundTrip(RequestText("GET", "/long"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "01234");
  // Excess bytes were dropped, so the connection is still in step.
  auto shorter = client.Send(RequestText("GET", "/short"));
  ASSERT_TRUE(shorter);
  // A body shorter than announced: the server can only close the connection.
  EXPECT_FALSE(client.Read());
  EXPECT_TRUE(client.WaitForClose());
}

// Date is left out because two answers compared with each other may fall in different seconds. The
// other fields keep their order, so the comparison covers order too.
std::vector<std::pair<std::string, std::string>> FieldsButDate(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers) {
    if (name != "Date") fields.emplace_back(name, value);
  }
  return fields;
}

// Pieces written through WriteBuffer (which may take a buffer's storage) and through
// Write in turn: the answer must be the one that Write alone gives, and each buffer
// must come back empty and fit for reuse.
TEST(FramingTest, BufferedWritesFrameAsWritesDo) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;  // sizes; odd positions go through Write
    std::string declared;             // a Content-Length set by the handler
  };
  // The sizes sit around a buffer of 8192 bytes. In the third case 5000 + 2000 still fit and the
  // last 3000 make 10000, which do not. In the last case 900 bytes meet a declared length of 500.
  // A new case may use at most 20000 bytes in total, the size of the handler's body.
  const std::vector<Case> cases = {
      {"one small", {10}, ""},
      {"nothing", {0}, ""},
      {"taken, then appended to, then overflowing", {5000, 2000, 3000}, ""},
      {"exactly the buffer", {8192}, ""},
      {"one over the buffer", {8193}, ""},
      {"taken twice after a send", {9000, 100, 4000, 0, 200}, ""},
      {"declared, longer than declared", {600, 300}, "500"},
  };
  auto handler = [&](ResponseWriter& w, Request& r) {
    const bool buffered = r.path.starts_with("/buffer/");
    // The last part of the path is the index into `cases`: "/buffer/3" and "/write/3" both run the
    // fourth case, and differ only in how the pieces are handed over.
    const Case& c = cases.at(std::stoul(std::string(r.path.substr(r.path.rfind('/') + 1))));
    if (!c.declared.empty()) w.Header().Set("Content-Length", c.declared);
    std::string body = Pattern(20000);
    std::size_t at = 0;
    util::OutputBuffer piece;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The pieces are consecutive slices of one body, so a piece sent twice, dropped or out of
      // order generally changes the result.
      std::string_view bytes = std::string_view(body).substr(at, c.pieces[i]);
      at += c.pieces[i];
      // For 5000, 2000, 3000 the first and third go through WriteBuffer and the second through
      // Write, which mixes both ways in one answer. Under /write/ every piece goes through Write.
      if (buffered && i % 2 == 0) {
        // The same buffer is filled again without being cleared, so bytes left in it by
        // WriteBuffer would be sent a second time.
        piece.append(bytes);
        w.WriteBuffer(piece);
        EXPECT_TRUE(piece.empty()) << c.name;
      } else {
        w.Write(bytes);
      }
    }
  };
  TestServer server(handler);
  RawClient client(server.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::string_view method : {"GET", "HEAD"}) {
      const bool head = method == "HEAD";
      // The plain answer is the reference: the test fixes no framing of its own, only that both
      // ways agree on fields, chunking and body.
      auto plain = client.RoundTrip(RequestText(method, "/write/" + std::to_string(i)), head);
      auto buffered = client.RoundTrip(RequestText(method, "/buffer/" + std::to_string(i)), head);
      ASSERT_TRUE(plain && buffered) << cases[i].name << " " << method;
      EXPECT_EQ(FieldsButDate(buffered->headers), FieldsButDate(plain->headers)) << cases[i].name << " " << method;
      EXPECT_EQ(buffered->chunked, plain->chunked) << cases[i].name << " " << method;
      EXPECT_EQ(buffered->body, plain->body) << cases[i].name << " " << method;
    }
  }
}

TEST(FramingTest, HeaderChangesAfterTheStatusHaveNoEffect) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Before", "1");
    w.WriteHeader(202);
    // The first status stands: 202 is already settled, so this call must not turn the answer into
    // a 500.
    w.WriteHeader(500);
    w.Header().Set("X-After", "1");
    w.Write("x");
  });
  auto r = Fetch(server.port(), RequestText("GET", "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);
  EXPECT_TRUE(r->headers.Has("X-Before"));
  EXPECT_FALSE(r->headers.Has("X-After"));
}

// Holds a file on disk for the lifetime of the object. The tests declare it before the server, so
// the server is destroyed first and no handler opens a path that is gone.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // The process id separates test processes running at the same time, and the counter separates
    // files within one process.
    path_ = (std::filesystem::temp_directory_path() / ("qn-http-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(counter_++)))
                .string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the constructor returns.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(FramingTest, WriteFileStreamsFileRanges) {
  const std::string content = Pattern(3 << 20);
  TempFile file(content);
  TestServer server([&](ResponseWriter& w, Request& r) {
    // Each request opens its own descriptor, and the handler closes it after WriteFile, which
    // therefore leaves it open.
    int fd = ::open(file.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    if (r.path == "/declared") {  // the sendfile path
      w.Header().Set("Content-Type", "application/x-test");
      // The range starts at offset 10 and runs to the end, so the length is 3145728 - 10 =
      // 3145718. Starting past 0 shows that the offset is respected.
      w.Header().Set("Content-Length", std::to_string(content.size() - 10));
      w.Write("");
      EXPECT_TRUE(w.WriteFile(fd, 10, content.size() - 10));
    } else {  // no length, no type: chunks through Write
      EXPECT_TRUE(w.WriteFile(fd, 0, content.size()));
    }
    ::close(fd);
  });
  RawClient client(server.port());
  auto declared = client.RoundTrip(RequestText("GET", "/declared"));
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(declared->body == content.substr(10));
  auto chunked = client.RoundTrip(RequestText("GET", "/plain"));
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_EQ(chunked->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(chunked->body == content);
}

TEST(FramingTest, FileResponderOverTheServer) {
  const std::string content = Pattern(200000);
  TempFile file(content);
  TestServer server([&](ResponseWriter& w, Request& r) { ServeFile(w, r, file.path()); });
  RawClient client(server.port());
  auto whole = client.RoundTrip(RequestText("GET", "/f"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->headers.Get("Content-Length"), std::to_string(content.size()));
  EXPECT_TRUE(whole->body == content);
  // Both ends of a byte range are included, so 100-199 is 100 bytes, which is substr(100, 100).
  auto range = client.RoundTrip(RequestText("GET", "/f", "Range: bytes=100-199\r\n"));
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, content.substr(100, 100));
  auto head = client.RoundTrip(RequestText("HEAD", "/f"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(content.size()));
  // This request also shows that the HEAD answer before it sent no body, since stray bytes would
  // stand in front of this response.
  EXPECT_TRUE(client.RoundTrip(RequestText("GET", "/f", "Range: bytes=0-0\r\n")));
}

TEST(FramingTest, AThrowingHandlerLosesOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  RawClient client(server.port());
  // Send is used without reading a response, because the handler throws before writing and the
  // connection is expected just to close.
  ASSERT_TRUE(client.Send(RequestText("GET", "/throw")));
  EXPECT_TRUE(client.WaitForClose());
  // Fetch opens a new connection, which shows that the server itself outlived the exception.
  auto r = Fetch(server.port(), RequestText("GET", "/ok"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

// Requests whose framing two parties could read differently, or that a front proxy
// could take for something else: each gets one clear answer, and a refused one closes
// the connection before any handler sees it.
TEST(FramingTest, RequestFramingIsReadStrictly) {
  // Atomic because handlers add to it while the test reads and resets it.
  std::atomic<int> handled{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++handled;
    // The version is major times ten plus minor, so 11 prints as "1.1". The echo lets a row check
    // what the server understood, not just the status.
    std::string seen = r.method + " " + r.path + " HTTP/" + std::to_string(r.version / 10) + "." +
                       std::to_string(r.version % 10) + "\n";
    // Values are cut to 40 bytes because X-Fill can be about 1 MiB long, and the echo would repeat
    // all of it.
    for (const auto& [name, value] : r.header) seen += name + ": " + value.substr(0, 40) + "\n";
    seen += "body: " + r.body;
    w.Write(seen);
  });
  constexpr std::size_t kMiB = 1 << 20;
  // A GET whose head (request line, fields and the empty line) is `size` bytes.
  auto head_of = [](std::size_t size, std::size_t line = 0) {
    const std::string target = "/" + std::string(line, 'l');
    const std::string fixed = "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Fill: \r\n\r\n";
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(size - fixed.size(), 'f') +
           "\r\n\r\n";
  };
  const std::string chunked_post = "POST /t HTTP/1.1\r\nHost: x\r\n";
  // A row that leaves out the last two members checks nothing about the body: the loop over
  // body_lacks is empty, and an empty body_holds is found in any text.
  struct Row {
    const char* name;
    std::string request;
    int status;
    std::vector<std::string> body_lacks = {};  // for a request that is served
    std::string body_holds = {};
  };
  // Codings other than chunked and the CONNECT method get 501, a head that is too large 431, and
  // other refusals 400. The limit counts request line and fields together: exactly 1 MiB is served
  // and one byte more is refused, also when half of it is in the target. The trailer row makes
  // sure that fields after the last chunk cannot pose as request headers. "Chunked" with a capital
  // shows that the coding's name is matched without regard to case.
  const std::vector<Row> rows = {
      {"trailer fields stay out of the headers",
       chunked_post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Method: GET\r\nRange: bytes=0-0\r\n\r\n",
       200, {"X-Method", "Range"}, "POST /t HTTP/1.1\n"},
      {"Transfer-Encoding in HTTP/1.0",
       "POST /t HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"gzip before chunked", chunked_post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"identity before chunked", chunked_post + "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n", 501},
      {"two Transfer-Encoding lines",
       chunked_post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"HTTP/1.1 without Host", "GET /t HTTP/1.1\r\nX-A: 1\r\n\r\n", 400},
      {"two Host lines", "GET /t HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"Host with a space", "GET /t HTTP/1.1\r\nHost: x y\r\n\r\n", 400},
      {"Host with a slash", "GET /t HTTP/1.1\r\nHost: x/y\r\n\r\n", 400},
      {"Host listing two", "GET /t HTTP/1.1\r\nHost: x,y\r\n\r\n", 400},
      {"Host on a folded line", "GET /t HTTP/1.1\r\nHost: x\r\n y\r\n\r\n", 400},
      {"Host with user information", "GET /t HTTP/1.1\r\nHost: u@x\r\n\r\n", 400},
      {"CONNECT", "CONNECT /t HTTP/1.1\r\nHost: x\r\n\r\n", 501},
      {"CONNECT to an authority", "CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n", 501},
      {"absolute target without an authority", "GET http:/t HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"absolute target with an empty host", "GET http:///t HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"a higher minor version is served as 1.1", "GET /t HTTP/1.2\r\nHost: x\r\n\r\n", 200, {},
       "GET /t HTTP/1.1\n"},
      {"head one byte past 1 MiB", head_of(kMiB + 1), 431},
      // What must stay as it is.
      {"chunked on two lines",
       chunked_post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"long request line and long fields together past 1 MiB", head_of(kMiB + 1, kMiB / 2), 431},
      {"HTTP/1.0 without Host", "GET /t HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, {}, "GET /t HTTP/1.0\n"},
      {"head of exactly 1 MiB", head_of(kMiB, kMiB / 2), 200},
      {"Host with a port, an address, an IPv6 address", "GET /t HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
      {"empty Host", "GET /t HTTP/1.1\r\nHost: \r\n\r\n", 200},
      {"chunked alone", chunked_post + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, {},
       "body: abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed for every row, since the follow-up request to /next at the end of a served row is
    // counted too.
    handled = 0;
    RawClient client(server.port());
    EXPECT_TRUE(client.Send(row.request));
    auto answer = client.Read();
    if (!answer) {
      // Recorded without leaving the test, so that the remaining rows still run.
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(answer->status, row.status);
    // After a refusal nobody can tell where the next request would begin, so the server must
    // announce the close and carry it out without calling the handler.
    if (row.status != 200) {
      EXPECT_EQ(handled, 0);
      EXPECT_EQ(answer->headers.Get("Connection"), "close");
      EXPECT_TRUE(client.WaitForClose());
      continue;
    }
    EXPECT_EQ(handled, 1);
    EXPECT_NE(answer->body.find(row.body_holds), std::string::npos) << answer->body;
    for (const auto& name : row.body_lacks) EXPECT_EQ(answer->body.find(name), std::string::npos) << answer->body;
    // The connection stays usable: the request was framed as the server read it.
    auto next = client.RoundTrip(RequestText("GET", "/next", "", answer->version == 10 ? "HTTP/1.0" : "HTTP/1.1"));
    EXPECT_TRUE(next && next->status == 200);
  }
}

}  // namespace
}  // namespace http
