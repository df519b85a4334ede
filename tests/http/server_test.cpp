// The server's basics over real loopback connections: what a handler sees of a request,
// binding and the end of serving.
#include "http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"

namespace http {
namespace {

using testsupport::Fetch;
using testsupport::RawClient;
using testsupport::Get;
using testsupport::TestServer;


// Runs servers on the loopback address and watches them from outside, through raw client
// connections, and from inside, through handlers and the access log. What a handler or logger sees
// comes back to the test by a promise or a vector under a mutex. Gate holds a request in the
// middle of its handler, so that the drain tests can act while it is in flight: wait for the
// start, drain, then release. Objects that handlers capture by reference are declared before the
// server, so they outlive it.
Handler Text(std::string body) {
  return [body](ResponseWriter& w, Request&) { w.Write(body); };
}

TEST(ServerTest, ServesOneRequestAndReportsClosed) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Shows the three views of one target side by side: `target` as sent, `path` decoded and
    // without the query, `raw_query` still encoded, so that %20 turns into a space in the path
    // while %41 stays as it is in the query.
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
  // The handler set no length; the server worked it out from the five bytes written.
  EXPECT_EQ(r->headers.Get("Content-Length"), "5");
  auto closed = server.Stop();
  ASSERT_TRUE(closed);
  // An orderly stop is reported as an error value too, told apart by this message.
  EXPECT_EQ(closed->message, "http: Server closed");
}

TEST(ServerTest, RequestCarriesHeadersCookiesFormBodyAndPeer) {
  // Takes a copy of the request out of the handler. A promise can be set once, so this server must
  // get a single request.
  std::promise<Request> seen;
  TestServer server([&](ResponseWriter&, Request& r) {
    // Parsed before the copy is made, so that FormValue on the copy finds the fields.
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
  // "name" comes from the body, where "+" stands for a space, and "q" from the query; FormValue
  // looks in both.
  EXPECT_EQ(got.FormValue("name"), "a b");
  EXPECT_EQ(got.FormValue("q"), "1");
  EXPECT_EQ(got.header.Get("host"), "x");
  EXPECT_TRUE(got.remote_address.starts_with("127.0.0.1:")) << got.remote_address;
}

// Run in a fresh child process (re-executed, so that the raise has not happened yet)
// whose soft limit is first lowered below the hard one: a machine where the two are
// equal would otherwise pass without any raise.
TEST(ServerTest, RaisesTheOpenFileLimitToTheHardLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lower_then_serve = [] {
    rlimit limit{};
    // With a hard limit of at least 2, the soft one can be set below it and still be 1 or more.
    // Exit codes 2 to 4 mark a failed setup, 1 the missing raise.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 2) std::_Exit(2);
    // A hard limit of 4096 gives a soft one of 256; a hard limit of 100 gives 99.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max - 1, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
    // Constructing the server must be enough to raise the limit: Bind is not called here.
    Server server("127.0.0.1:0", Text("x"));
    rlimit after{};
    if (::getrlimit(RLIMIT_NOFILE, &after) != 0) std::_Exit(4);
    if (after.rlim_cur != after.rlim_max) {
      std::fprintf(stderr, "soft limit %llu, hard limit %llu\n", static_cast<unsigned long long>(after.rlim_cur),
                   static_cast<unsigned long long>(after.rlim_max));
      std::_Exit(1);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(lower_then_serve(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerTest, BindReportsAnAddressInUse) {
  TestServer first(Text("x"));
  Server second(first.address(), Text("y"));
  // Bind returns the error, so a true value means that it failed.
  auto failed = second.Bind();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->message.find("listen tcp"), std::string::npos) << failed->message;
  Server bad("127.0.0.1:notaport", Text("y"));
  EXPECT_TRUE(bad.Bind());
}

// A handler that signals when it has started and finishes only when released.
class Gate {
 public:
  // The handler keeps a pointer to this Gate. Paths other than /slow are answered at once, which
  // lets a test use a second connection meanwhile.
  Handler Slow() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path != "/slow") return void(w.Write("fast"));
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so WaitStarted and Release can take it. The predicate also
      // lets a request through that comes after Release.
      changed_.wait(lock, [this] { return released_; });
      w.Write("slow done");
    };
  }
  bool WaitStarted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return started_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Neither flag goes back to false, so a Gate holds requests up to its first release and is then
  // open for good.
  bool started_ = false, released_ = false;
};

// True when a new connection is refused within a second.
bool RefusesConnections(std::uint16_t port) {
  // Tries repeatedly, because the listener may close a little after Drain has returned: 100 tries,
  // 10 ms apart.
  for (int i = 0; i < 100; ++i) {
    RawClient probe(port);
    if (!probe.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServerTest, DrainLetsTheRequestInFlightFinishAndClosesIdleConnections) {
  Gate gate;
  TestServer server(gate.Slow());
  RawClient idle(server.port());
  auto first = idle.RoundTrip(Get("/fast"));
  ASSERT_TRUE(first && first->keep_alive);
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  // Without this wait the drain could begin before the request has reached its handler.
  ASSERT_TRUE(gate.WaitStarted());

  // Drain must return while the request is still held, since Release comes further down. Thirty
  // seconds is far more than the waits below, so the limit plays no part.
  server.server().Drain(std::chrono::seconds(30));
  EXPECT_TRUE(idle.WaitForClose(std::chrono::milliseconds(2000)));
  EXPECT_TRUE(RefusesConnections(server.port()));
  EXPECT_FALSE(server.WaitForServeEnd(std::chrono::milliseconds(100)));  // still in flight

  gate.Release();
  auto answer = busy.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "slow done");
  // The answer announces the end of the connection, although the request came in before the drain.
  EXPECT_FALSE(answer->keep_alive);
  ASSERT_TRUE(server.WaitForServeEnd(std::chrono::milliseconds(3000)));
  EXPECT_EQ(server.server().CutOff(), 0u);
  auto result = server.Stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "http: Server closed");
}

TEST(ServerTest, DrainCutsOffWhatOverrunsItsLimit) {
  Gate gate;
  TestServer server(gate.Slow());
  RawClient busy(server.port());
  ASSERT_TRUE(busy.Send(Get("/slow")));
  ASSERT_TRUE(gate.WaitStarted());
  // Taken before Drain, so the measured time covers the whole 200 ms limit.
  const auto start = std::chrono::steady_clock::now();
  server.server().Drain(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.WaitForServeEnd(std::chrono::milliseconds(5000)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // The handler is still held by the gate here: serving has ended without waiting for it.
  EXPECT_EQ(server.server().CutOff(), 1u);
  EXPECT_TRUE(busy.WaitForClose(std::chrono::milliseconds(2000)));
  gate.Release();  // lets the handler return before the server goes
}

TEST(ServerTest, AccessLoggerSeesAnswersRefusalsAndTimedOutRequests) {
  std::mutex mutex;
  std::vector<std::string> seen;
  ServerOptions options;
  // This timeout is what ends the two connections below that do not send a full request.
  options.read_timeout = std::chrono::milliseconds(300);
  options.max_header_bytes = 1024;
  options.access_log = [&](const AccessRecord& r) {
    std::lock_guard lock(mutex);
    seen.push_back(std::string(r.method) + " " + std::string(r.target) + " " + std::to_string(r.status) + " " +
                   std::to_string(r.body_bytes) + " " +
                   std::string(r.header ? r.header->Get("User-Agent").value_or("-") : "-") + " " +
                   (r.remote.starts_with("127.0.0.1:") ? "peer" : "no peer"));
  };
  TestServer server(
      [](ResponseWriter& w, Request& r) {
        // The expected lines still say POST and HEAD: the log keeps the method that was received.
        r.method = "REPLACED";  // as the router does for X-Method
        w.Write("hello");
      },
      options);
  ASSERT_TRUE(Fetch(server.port(), "POST /a?b HTTP/1.1\r\nHost: x\r\nUser-Agent: ua\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(Fetch(server.port(), "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\n", true));
  auto big = Fetch(server.port(), "GET /big HTTP/1.1\r\nX: " + std::string(2000, 'x') + "\r\n\r\n");
  ASSERT_TRUE(big && big->status == 431);
  {
    RawClient slow(server.port());
    // The blank line that ends the headers is missing, so the read times out. The log shows 408.
    ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(slow.WaitForClose(std::chrono::milliseconds(3000)));
  }
  RawClient silent(server.port());  // connects and sends nothing: no line
  EXPECT_TRUE(silent.WaitForClose(std::chrono::milliseconds(3000)));
  // Declared after the server, so the lock is released before the server's destructor runs.
  std::lock_guard lock(mutex);
  // A record comes once its answer has gone, so the next connection's may come first.
  std::sort(seen.begin(), seen.end());
  // The HEAD line counts 0 bytes although the handler wrote five, as such an answer carries no
  // body.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /big 431 35 - peer",
                      "GET /slow 408 0 - peer",
                      "HEAD /h 200 0 - peer",
                      "POST /a?b 200 5 ua peer",
                  }));
}

// A connection's first request is timed from its first byte, not from the accept: a
// browser opens connections ahead and leaves them idle.
TEST(ServerTest, AccessDurationStartsAtTheRequestsFirstByte) {
  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::chrono::nanoseconds> durations;
  ServerOptions options;
  options.access_log = [&](const AccessRecord& r) {
    std::lock_guard lock(mutex);
    durations.push_back(r.duration);
    logged.notify_all();
  };
  TestServer server([](ResponseWriter& w, Request&) { w.Write("hello"); }, options);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  const auto idle = std::chrono::milliseconds(400);
  std::this_thread::sleep_for(idle);  // the pre-connection's idle time, not the request's
  ASSERT_TRUE(client.RoundTrip(Get("/")));
  std::unique_lock lock(mutex);
  // The record may come after the client has its answer, so the test waits for it before reading
  // the first element.
  ASSERT_TRUE(logged.wait_for(lock, std::chrono::seconds(5), [&] { return !durations.empty(); }));
  // Timed from the accept, the duration would be about 400 ms or more. The bound of 200 ms tells
  // the two apart and leaves room for a slow machine.
  EXPECT_LT(durations[0], idle / 2);
}

}  // namespace
}  // namespace http
