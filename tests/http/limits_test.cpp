// Requests the server refuses: oversized headers and bodies, malformed messages, and
// targets that cannot be decoded. Each refusal closes only its own connection.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace http {
namespace {

using testsupport::Fetch;
using testsupport::RawClient;
using testsupport::TestServer;

// Sends raw request bytes to a running server and checks both sides of its limits: what just fits
// is answered, what goes over is refused with a given status. Echo shows what the server parsed,
// with the body's size in a header and the decoded path as the body. Most refusals go through
// ExpectRefused, which reads the answer and then opens a second connection, so one TestServer can
// take several bad requests in a row.
void Echo(ResponseWriter& w, Request& r) {
  w.Header().Set("X-Body-Size", std::to_string(r.body.size()));
  w.Write(r.path);
}

// Sends `request`, expects `status` and then the connection's end; then checks that
// the server still answers a fresh connection.
void ExpectRefused(const TestServer& server, const std::string& request, int status) {
  RawClient client(server.port());
  // A failed ASSERT returns from this helper alone, so the caller's loop still runs its remaining
  // cases.
  ASSERT_TRUE(client.Send(request));
  auto r = client.Read();
  // The cut to 80 characters keeps a megabyte of filler out of the failure message.
  ASSERT_TRUE(r) << request.substr(0, 80);
  EXPECT_EQ(r->status, status) << request.substr(0, 80);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_EQ(r->body.substr(0, 3), std::to_string(status));
  EXPECT_TRUE(client.WaitForClose());
  auto fine = Fetch(server.port(), "GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "/still");
}

TEST(LimitsTest, MalformedRequestsGet400) {
  TestServer server(Echo);
  // Content-Length together with Transfer-Encoding comes in both orders, so the check cannot
  // depend on which header is read first. Two differing lengths are refused too, since they leave
  // open where the body ends. "%zz" has no hex digits and the "%" of "/100%" has nothing after it.
  const std::string cases[] = {
      "NOT A REQUEST\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
      "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /100% HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET http://[bad HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
  };
  for (const auto& request : cases) ExpectRefused(server, request, 400);
}

TEST(LimitsTest, UnsupportedCodingsAndExpectations) {
  TestServer server(Echo);
  ExpectRefused(server, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501);
  // The one-byte body is sent in full, so the expectation is what gets refused, not a short body.
  ExpectRefused(server, "POST / HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 1\r\n\r\nx", 417);
}

TEST(LimitsTest, AbsoluteFormTargetsAreAccepted) {
  TestServer server(Echo);
  auto r = Fetch(server.port(), "GET http://example.test/a%20b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The scheme, host and query are gone from the path, and %20 has become a space.
  EXPECT_EQ(r->body, "/a b");
}

TEST(LimitsTest, HeadersBeyondOneMebibyteGet431) {
  TestServer server(Echo);
  auto request = [](std::size_t filler) {
    return "GET /h HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(filler, 'a') + "\r\n\r\n";
  };
  // The filler is 1,047,552 bytes and the rest of the request adds 38, which stays below
  // 1,048,576.
  auto fits = Fetch(server.port(), request((1 << 20) - 1024));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  // Here the filler alone makes up the whole mebibyte, so the 38 bytes around it go over.
  ExpectRefused(server, request(1 << 20), 431);
}

TEST(LimitsTest, BodiesBeyondTheLimitGet413) {
  ServerOptions options;
  options.max_body_bytes = 1000;
  TestServer server(Echo, options);
  // `framing` brings its own line end; the "\r\n" added after it is the blank line that ends the
  // headers.
  auto post = [](std::string_view framing, std::string_view body) {
    return "POST /b HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n" + std::string(body);
  };
  auto fits = Fetch(server.port(), post("Content-Length: 1000\r\n", std::string(1000, 'x')));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->headers.Get("X-Body-Size"), "1000");
  // Refused from the announced length, before the body is read.
  ExpectRefused(server, post("Content-Length: 1001\r\n", std::string(1001, 'x')), 413);
  // This length does not fit in 32 bits, and no body follows, so the answer must rest on the
  // number alone.
  ExpectRefused(server, post("Content-Length: 99999999999\r\n", ""), 413);
  // Chunk sizes are hexadecimal: 200 means 512 bytes. The first chunk fits in 1000, the second
  // brings the total to 1024.
  std::string chunks = "200\r\n" + std::string(512, 'x') + "\r\n" + "200\r\n" + std::string(512, 'x') + "\r\n0\r\n\r\n";
  ExpectRefused(server, post("Transfer-Encoding: chunked\r\n", chunks), 413);
}

TEST(LimitsTest, DefaultBodyLimitIsTenMebibytes) {
  TestServer server(Echo);
  std::string at_limit(10 << 20, 'x');
  auto fits = Fetch(server.port(), "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                       std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->headers.Get("X-Body-Size"), std::to_string(10 << 20));
  // One byte more than the 10,485,760 that passed above, and again no body is sent.
  ExpectRefused(server, "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((10 << 20) + 1) + "\r\n\r\n", 413);
}

TEST(LimitsTest, APathsOwnBodyLimitRefusesALongerBodyBeforeReadingIt) {
  ServerOptions options;
  options.max_body_bytes = 1000;
  // Declared before the server, like the mutex, because the callback holds both by reference and
  // locals are destroyed in reverse order.
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  options.body_limit = [&](std::string_view path) -> std::size_t {
    std::lock_guard lock(asked_mutex);
    asked.emplace_back(path);
    return path.starts_with("/small") ? 10 : 5000;
  };
  TestServer server(Echo, options);
  auto post = [](std::string_view target, std::string_view framing, std::string_view body) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(framing) + "\r\n" +
           std::string(body);
  };
  auto fits = Fetch(server.port(), post("/small", "Content-Length: 10\r\n", "0123456789"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->headers.Get("X-Body-Size"), "10");
  {
    std::lock_guard lock(asked_mutex);
    // One entry means that the limit was asked for once for this request.
    EXPECT_EQ(asked, std::vector<std::string>{"/small"});
  }

  // Only the header is sent: the answer comes while the client still owes the body.
  RawClient early(server.port());
  // %61 is "a", so the callback must get the decoded path to answer 10. With the raw target it
  // would answer 5000, the 11 bytes would be allowed, and the server would wait for a body that
  // does not come.
  ASSERT_TRUE(early.Send(post("/sm%61ll/x", "Content-Length: 11\r\n", "")));
  auto refused = early.Read(false, std::chrono::milliseconds(3000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  // Nor does a 100 Continue invite the body first.
  RawClient expecting(server.port());
  ASSERT_TRUE(expecting.Send(post("/small", "Content-Length: 11\r\nExpect: 100-continue\r\n", "")));
  auto no_continue = expecting.Read(false, std::chrono::milliseconds(3000));
  ASSERT_TRUE(no_continue);
  EXPECT_EQ(no_continue->status, 413);

  // A chunked body is cut off where it grows beyond the path's limit.
  ExpectRefused(server,
                post("/small", "Transfer-Encoding: chunked\r\n", "6\r\nabcdef\r\n5\r\nghijk\r\n0\r\n\r\n"),
                413);
  // 6 + 4 bytes land exactly on the limit of 10, where 6 + 5 above went one over.
  auto chunked = Fetch(server.port(), post("/small", "Transfer-Encoding: chunked\r\n",
                                           "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n"));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->headers.Get("X-Body-Size"), "10");

  // Elsewhere the server's own limit caps what the path would allow.
  ExpectRefused(server, post("/other", "Content-Length: 1001\r\n", std::string(1001, 'x')), 413);
  // The callback allows 5000 here and the server 1000; the smaller number holds, and it is
  // inclusive.
  auto other = Fetch(server.port(), post("/other", "Content-Length: 1000\r\n", std::string(1000, 'x')));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->headers.Get("X-Body-Size"), "1000");
}

}  // namespace
}  // namespace http
