// Connection life: time-outs, keep-alive, pipelining, 100-continue, handlers that
// block, many connections, and shutting down.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/raw_client.hpp"
#include "support/requests.hpp"
#include "support/test_server.hpp"
#include "util/log.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Fetch;
using testsupport::Get;
using testsupport::RawClient;
using testsupport::TestServer;


// Exercises a running test server over raw sockets and judges it by the bytes, closes and delays a
// client sees. Each test starts its own TestServer with a small handler, often one that echoes the
// path so an answer can be matched to its request, then drives it through RawClient. Time-out
// tests shorten the limit under test and keep the others long, so a close can be traced to one
// cause. Handlers run on the server's threads, so results return to the test through promises and
// atomics, declared before the server so that they outlive it.
void EchoPath(ResponseWriter& w, Request& r) { w.Write(r.path); }

// Takes the limits in the order read, write, idle; all three share one type, so swapped arguments
// would still compile. Every other option keeps its default.
ServerOptions Timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write,
                       std::chrono::milliseconds idle) {
  ServerOptions o;
  o.read_timeout = read;
  o.write_timeout = write;
  o.idle_timeout = idle;
  return o;
}

TEST(TimeoutTest, ReadTimeoutCutsOffAnUnfinishedRequest) {
  TestServer server(EchoPath, Timeouts(400ms, 10s, 10s));
  RawClient client(server.port());
  auto start = Clock::now();
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // the header never ends
  std::string answer = client.ReadUntilClose(5s);
  EXPECT_EQ(answer, "");
  // The lower bound sits 50 ms under the 400 ms limit because the server's clock may start before
  // `start` is taken, as the client is connected by then.
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_LT(Clock::now() - start, 4s);
}

TEST(TimeoutTest, ReadTimeoutStartsAtAcceptForTheFirstRequest) {
  TestServer server(EchoPath, Timeouts(400ms, 10s, 10s));
  RawClient client(server.port());
  // Nothing is sent, so a limit that began only with the first byte would never close this
  // connection.
  EXPECT_TRUE(client.WaitForClose(5s));
}

TEST(TimeoutTest, ATricklingClientIsCutOff) {
  TestServer server(EchoPath, Timeouts(500ms, 10s, 10s));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto start = Clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // at most about 5 s
    // A pass lasts about 50 ms, far less than the 500 ms limit. If each new byte restarted the
    // clock, the connection would survive all 100 passes and the test would fail.
    closed = !client.Send("a") || client.WaitForClose(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST(TimeoutTest, IdleTimeoutClosesAKeptAliveConnection) {
  TestServer server(EchoPath, Timeouts(5s, 5s, 300ms));
  RawClient client(server.port());
  ASSERT_TRUE(client.RoundTrip(Get("/")));
  auto start = Clock::now();
  EXPECT_TRUE(client.WaitForClose(5s));
  // Rules out a server that simply closes after its answer: the connection has to stay open for
  // roughly the 300 ms idle limit.
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST(TimeoutTest, ReadTimeoutOfLaterRequestsStartsAtTheirFirstByte) {
  // The idle limit of 5 s outlasts the 700 ms pause below, so only a wrongly running read limit
  // could end the connection.
  TestServer server(EchoPath, Timeouts(300ms, 5s, 5s));
  RawClient client(server.port());
  ASSERT_TRUE(client.RoundTrip(Get("/one")));
  std::this_thread::sleep_for(700ms);  // idle, longer than the read time-out
  auto again = client.RoundTrip(Get("/two"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/two");
}

// The time-out counts from the end of the request, the handler's time included: a
// handler that outruns it loses its answer, and the log says so in one line.
TEST(TimeoutTest, WriteTimeoutFailsALateAnswerAndLogsIt) {
  util::log::ResetLimitsForTest();
  std::promise<bool> wrote;
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        // Twice the 300 ms write limit, and the source of the 0.6 to 0.9 s that the log pattern
        // accepts.
        std::this_thread::sleep_for(600ms);
        // True only if both writes succeed; when the first returns false, the 64 KiB write is not
        // tried.
        wrote.set_value(w.Write("late") && w.Write(std::string(64 << 10, 'x')));
      },
      Timeouts(5s, 300ms, 5s));
  ::testing::internal::CaptureStderr();
  RawClient client(server.port());
  // The path decodes to a raw 0x01 byte, which the log line must show as the four characters \x01.
  ASSERT_TRUE(client.Send(Get("/late%01")));
  EXPECT_FALSE(client.Read(false, 5s));
  EXPECT_FALSE(wrote.get_future().get());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log,
              ::testing::MatchesRegex(
                  "[0-9/]+ [0-9:]+ http: the handler for GET /late\\\\x01 from 127\\.0\\.0\\.1:[0-9]+ took "
                  "0\\.[6-9] s, past the write time-out of 0.3 s; its answer was lost\n"));
}

TEST(TimeoutTest, WriteTimeoutEndsAStreamNobodyReads) {
  std::promise<bool> finished;
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        std::string block(1 << 20, 'x');
        bool ok = true;
        // Up to 256 MiB in all; the loop stops at the first write that fails.
        for (int i = 0; i < 256 && ok; ++i) ok = w.Write(block);  // far beyond socket buffers
        finished.set_value(ok);
      },
      Timeouts(5s, 500ms, 5s));
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/")));
  auto result = finished.get_future();
  // Guards the get() below, which would block for good if the handler never finished.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // The delay gives the later requests time to overtake this one if the server did not keep
    // their order.
    if (r.path == "/slow") std::this_thread::sleep_for(200ms);
    if (r.method == "POST") {
      w.Write(r.path + ":" + r.body);
      return;
    }
    w.Write(r.path);
  });
  RawClient client(server.port());
  // All four requests leave in one send. Only Content-Length: 4 marks where "body" ends and the
  // HEAD request starts.
  ASSERT_TRUE(client.Send(Get("/slow") +
                          "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody" +
                          "HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/last")));
  auto first = client.Read();
  auto second = client.Read();
  // The answer to HEAD announces 5 bytes, the length of "/head", but carries none. Without the
  // flag the reader would take the start of the fourth answer for a body.
  auto third = client.Read(/*head_request=*/true);
  auto fourth = client.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, "/slow");
  EXPECT_EQ(second->body, "/post:body");
  EXPECT_EQ(third->headers.Get("Content-Length"), "5");
  EXPECT_EQ(fourth->body, "/last");
}

// The server reuses the header maps of finished requests: each request sees its own
// fields alone, in its own order, however many the one before had.
TEST(ConnectionTest, EachRequestSeesOnlyItsOwnHeaderFields) {
  TestServer server([](ResponseWriter& w, Request& r) {
    std::string fields;
    for (const auto& [name, value] : r.header) fields += name + "=" + value + ";";
    w.Write(fields);
  });
  RawClient client(server.port());
  // The field count goes from four to one to two, and the third request puts X-Two before Host, so
  // a leftover field or a kept order would show in the echoed text.
  ASSERT_TRUE(client.Send("GET /a HTTP/1.1\r\nHost: x\r\nCookie: sessid=" + std::string(60, 'c') +
                          "\r\nX-One: 1\r\nX-Two: 2\r\n\r\n" + "GET /b HTTP/1.1\r\nHost: y\r\n\r\n" +
                          "GET /c HTTP/1.1\r\nX-Two: 3\r\nHost: z\r\n\r\n"));
  auto first = client.Read();
  auto second = client.Read();
  auto third = client.Read();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "Host=x;Cookie=sessid=" + std::string(60, 'c') + ";X-One=1;X-Two=2;");
  EXPECT_EQ(second->body, "Host=y;");
  EXPECT_EQ(third->body, "X-Two=3;Host=z;");
}

TEST(ConnectionTest, ExpectContinueGetsAnInterimAnswer) {
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawClient client(server.port());
  ASSERT_TRUE(client.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The body is still held back here, so the interim answer has to come on the strength of the
  // header alone.
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("hello"));
  auto final_answer = client.Read();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200);
  EXPECT_EQ(final_answer->body, "hello");

  // Too large: refused at once, without asking for the body.
  ServerOptions small;
  // One byte less than the announced length of 5, so the first answer must be 413 and not 100.
  small.max_body_bytes = 4;
  TestServer strict([](ResponseWriter& w, Request& r) { w.Write(r.body); }, small);
  RawClient refused(strict.port());
  ASSERT_TRUE(refused.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto r = refused.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

TEST(ConnectionTest, ABlockedHandlerDoesNotDelayOtherConnections) {
  std::atomic<bool> release{false};
  std::atomic<unsigned> entered{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ++entered;
      // The cap lets the handlers end by themselves if an assertion leaves the test before
      // `release` is set.
      for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(10ms);  // up to 2 s
    }
    w.Write(r.path);
  });
  // Every io lane (one per core) gets at least two blocked handlers.
  const unsigned blocked = std::min(2 * std::max(1u, std::thread::hardware_concurrency()) + 2, 80u);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (unsigned i = 0; i < blocked; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(slow.back()->Send(Get("/slow")));
  }
  // Every slow request is in its handler before the fast one is sent.
  const auto limit = Clock::now() + 5s;
  while (entered < blocked && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(entered, blocked);
  auto start = Clock::now();
  auto fast = Fetch(server.port(), Get("/fast"));
  auto took = Clock::now() - start;
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "/fast");
  // A fast request stuck behind a slow handler would wait close to that handler's 2 s.
  EXPECT_LT(took, 1s);
  release = true;
  for (auto& c : slow) EXPECT_TRUE(c->Read());
}

TEST(ConnectionTest, ManyConcurrentKeepAliveClients) {
  std::atomic<int> served{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++served;
    w.Write(r.path);
  });
  constexpr int kClients = 64, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    // `c` is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, c] {
      RawClient client(server.port());
      for (int i = 0; i < kRequests; ++i) {
        // Paths are unique across clients and requests, such as "/3/17", so an answer delivered to
        // the wrong connection is not counted as good.
        std::string path = "/" + std::to_string(c) + "/" + std::to_string(i);
        auto r = client.RoundTrip(Get(path));
        if (r && r->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kClients * kRequests);
  // 64 clients times 20 requests is 1280; equality also shows that no request reached the handler
  // twice.
  EXPECT_EQ(served, kClients * kRequests);
}

TEST(ConnectionTest, ABurstOfWaitingConnectionsIsTakenWholeAndServed) {
  TestServer server(EchoPath);
  // More connections than one accept completion takes from the backlog, all of them
  // connected (waiting in the backlog) before the first request is sent.
  constexpr int kClients = 400;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  int good = 0;
  // Requests go out one at a time while all 400 connections stay open, so the last client waits
  // unanswered until the others are served.
  for (int c = 0; c < kClients; ++c) {
    std::string path = "/" + std::to_string(c);
    auto r = clients[c]->RoundTrip(Get(path));
    if (r && r->body == path) ++good;
  }
  EXPECT_EQ(good, kClients);
}

TEST(ConnectionTest, AClientThatHalfClosesIsAnsweredAndLetGo) {
  TestServer server(EchoPath);
  RawClient client(server.port());
  ASSERT_TRUE(client.Send(Get("/bye")));
  // Ends only the sending side; the client can still read, so end of input must not make the
  // server drop the pending answer.
  client.ShutdownSend();
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/bye");
  EXPECT_TRUE(client.WaitForClose(3s));
}

TEST(ConnectionTest, ShutdownClosesIdleConnectionsAndServeReturns) {
  TestServer server(EchoPath);
  RawClient idle(server.port());
  // A finished round trip proves that the connection was accepted and is now idle when the stop
  // begins.
  ASSERT_TRUE(idle.RoundTrip(Get("/")));
  auto result = server.Stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->message, "http: Server closed");
  EXPECT_TRUE(idle.WaitForClose(3s));
  RawClient late(server.port());
  // Either outcome passes: the connection is refused, or it opens but gets no answer.
  EXPECT_FALSE(late.connected() && late.RoundTrip(Get("/")));
}

}  // namespace
}  // namespace http
