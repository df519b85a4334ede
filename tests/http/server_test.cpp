// The server's basics over real loopback connections: what a handler sees of a request,
// binding and the end of serving.
#include "http/server.hpp"

#include <sys/resource.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace http {
namespace {

using testsupport::Fetch;
using testsupport::RawClient;
using testsupport::TestServer;

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

Handler Text(std::string body) {
  return [body](ResponseWriter& w, Request&) { w.Write(body); };
}

TEST(ServerTest, ServesOneRequestAndReportsClosed) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Echo", r.method + " " + r.target + " " + r.path + " " + r.raw_query);
    w.WriteHeader(201);
    w.Write("hello");
  });
  auto r = Fetch(server.port(), Get("/a%20b/c?x=1&y=%41"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->headers.Get("X-Echo"), "GET /a%20b/c?x=1&y=%41 /a b/c x=1&y=%41");
  EXPECT_EQ(r->headers.Get("Content-Length"), "5");
  auto closed = server.Stop();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->message, "http: Server closed");
}

TEST(ServerTest, RequestCarriesHeadersCookiesFormBodyAndPeer) {
  std::promise<Request> seen;
  TestServer server([&](ResponseWriter&, Request& r) {
    r.ParseForm();
    seen.set_value(r);
  });
  RawClient client(server.port());
  auto r = client.RoundTrip(
      "POST /form?q=1 HTTP/1.1\r\nHost: x\r\nCookie: sessid=abc; other=1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nname=a+b&");
  ASSERT_TRUE(r);
  Request got = seen.get_future().get();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.version, 11);
  EXPECT_EQ(got.body, "name=a+b&");
  EXPECT_EQ(got.Cookie("sessid"), "abc");
  EXPECT_EQ(got.FormValue("name"), "a b");
  EXPECT_EQ(got.FormValue("q"), "1");
  EXPECT_EQ(got.header.Get("host"), "x");
  EXPECT_TRUE(got.remote_address.starts_with("127.0.0.1:")) << got.remote_address;
}

TEST(ServerTest, RaisesTheOpenFileLimitToTheHardLimit) {
  Server server("127.0.0.1:0", Text("x"));
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(ServerTest, BindReportsAnAddressInUse) {
  TestServer first(Text("x"));
  Server second(first.address(), Text("y"));
  auto failed = second.Bind();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message.find("listen tcp"), std::string::npos) << failed->message;
  Server bad("127.0.0.1:notaport", Text("y"));
  EXPECT_TRUE(bad.Bind());
}

}  // namespace
}  // namespace http
