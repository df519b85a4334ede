// Hostile requests against a real server on 127.0.0.1: smuggled line breaks, NUL and
// broken UTF-8, oversized request lines, headers and bodies, conflicting framing,
// absurd chunk sizes and a request sent one byte at a time. Each one gets a clear
// status or a close, nothing it carried shows up as a response header line, and the
// server goes on answering new connections.
#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/hostile_exchange.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace http {
namespace {

using testsupport::HostileAnswer;
using testsupport::SendHostile;
using testsupport::TestServer;

// The header name that hostile requests try to slip into the response.
constexpr std::string_view kSmuggled = "Smuggled";
constexpr std::size_t kMiB = 1 << 20;

// Answers 200 and reports in the body (never in a header) what it received, so that
// whatever reaches a response header line got there through the server itself.
void EchoIntoBody(ResponseWriter& w, Request& r) {
  r.ParseForm();
  std::string body = r.method + " " + r.path + "\n";
  for (const auto& [name, value] : r.header) body += name + ": " + value + "\n";
  body += "body bytes " + std::to_string(r.body.size()) + "\n";
  if (auto last = r.Cookie("last")) body += "cookie last=" + *last + "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(body);
}

std::string Head(std::string_view request_line, std::string_view headers = "") {
  return std::string(request_line) + "\r\nHost: x\r\n" + std::string(headers) + "\r\n";
}

std::string ManyCookies(int count) {
  std::string line = "Cookie: ";
  for (int i = 0; i < count; ++i) line += "c" + std::to_string(i) + "=v" + std::to_string(i) + "; ";
  return line + "last=found\r\n";
}

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Every header line is clean: no CR, LF or NUL inside it and no trace of the smuggled
// header. Also holds for an answer that is only a close.
void ExpectCleanHead(const HostileAnswer& answer) {
  for (const std::string& line : answer.head) {
    EXPECT_EQ(line.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos) << line;
    EXPECT_FALSE(ContainsIgnoreCase(line, kSmuggled)) << line;
  }
}

// A server that still serves: a plain request on a new connection is answered.
void ExpectStillServing(std::uint16_t port) {
  auto after = testsupport::Fetch(port, Head("GET /after HTTP/1.1", "Connection: close\r\n"));
  ASSERT_TRUE(after.has_value()) << "no answer after the hostile request";
  EXPECT_EQ(after->status, 200);
  EXPECT_NE(after->body.find("GET /after"), std::string::npos) << after->body;
}

struct Case {
  const char* name;
  std::string request;
  std::vector<int> outcomes;  // allowed statuses; 0 stands for a close without answer
  std::string body_holds = {};  // for 200: a text the echoed body must hold
  bool bytewise = false;
};

std::vector<Case> Cases() {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  return {
      // Line breaks and NUL: raw in the head they are refused; percent-encoded in the
      // path they reach the handler decoded, and only there.
      {"bare CR inside X-Method", Head("POST / HTTP/1.1", "X-Method: get\rSmuggled: 1\r\n"), {400}},
      {"bare LF inside a header", Head("GET / HTTP/1.1", "X-Method: get\nSmuggled: 1\r\n"), {400}},
      {"NUL inside a header", Head("GET / HTTP/1.1", std::string("X-Method: g\0t\r\n", 15)), {400}},
      {"raw CR LF in the target", Head("GET /a\r\nSmuggled: 1 HTTP/1.1"), {400}},
      {"raw NUL in the target", Head(std::string("GET /a\0b HTTP/1.1", 17)), {400}},
      {"encoded CR LF in the path", Head("GET /a%0d%0aSmuggled:%201%0D%0A%0d%0a HTTP/1.1"), {200},
       "GET /a\r\nSmuggled: 1\r\n\r\n"},
      {"encoded CR LF in an absolute target", Head("GET http://x/b%0D%0ASmuggled:%202 HTTP/1.1"), {200},
       "GET /b\r\nSmuggled: 2"},
      {"encoded NUL in the path", Head("GET /n%00ul HTTP/1.1"), {200}, std::string("GET /n\0ul", 9)},
      {"invalid UTF-8 in the path", Head("GET /%ff%fe%c0%af%ed%a0%80%e2%82 HTTP/1.1"), {200},
       "GET /\xff\xfe\xc0\xaf\xed\xa0\x80\xe2\x82"},
      {"raw high bytes in the target", Head("GET /\xc3\x28\xff HTTP/1.1"), {200, 400}},
      {"broken percent-escape", Head("GET /a%0 HTTP/1.1"), {400}},
      {"encoded line breaks in the query", Head("GET /?q=%0d%0aSmuggled:%203 HTTP/1.1"), {200}},
      // Obsolete line folding carries a value over to the next line; that line must not
      // turn into a header of its own, in the request or in the answer.
      {"obsolete folding of X-Method", Head("GET / HTTP/1.1", "X-Method: get\r\n Smuggled: 1\r\n"),
       {200, 400}, "X-Method: get Smuggled: 1\n"},
      {"folding right after the request line", Head("GET / HTTP/1.1\r\n Smuggled: 1"), {400}},
      {"space before the colon", Head("GET / HTTP/1.1", "Smuggled : 1\r\n"), {400}},
      // Limits: 1 MiB of request head, 10 MiB of body.
      {"request line past 1 MiB", Head("GET /" + std::string(kMiB + 10, 'a') + " HTTP/1.1"), {431}},
      {"header past 1 MiB", Head("GET / HTTP/1.1", "X-Long: " + std::string(kMiB + 10, 'b') + "\r\n"),
       {431}},
      {"25,000 small headers", Head("GET / HTTP/1.1", [] {
         std::string h;
         for (int i = 0; i < 25000; ++i) h += "X-H" + std::to_string(i) + ": 0123456789012345678901234567890123456789\r\n";
         return h;
       }()),
       {431}},
      {"5,000 cookies in one header", Head("GET / HTTP/1.1", ManyCookies(5000)), {200},
       "cookie last=found"},
      {"half a MiB of header is within the limit",
       Head("GET / HTTP/1.1", "X-Long: " + std::string(kMiB / 2, 'c') + "\r\n"), {200}},
      {"form body declared past 10 MiB",
       Head("POST /form HTTP/1.1", form + "Content-Length: " + std::to_string(10 * kMiB + 1) + "\r\n") +
           "a=1",
       {413}},
      {"form body sent past 10 MiB in chunks",
       Head("POST /form HTTP/1.1", form + "Transfer-Encoding: chunked\r\n") + [] {
         std::string chunks, piece = "a=" + std::string(kMiB - 2, 'x');
         for (int i = 0; i < 11; ++i) chunks += "100000\r\n" + piece + "\r\n";
         return chunks + "0\r\n\r\n";
       }(),
       {413}},
      // Framing that two parties could read differently.
      {"Content-Length with Transfer-Encoding",
       Head("POST / HTTP/1.1", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       {400}},
      {"one Content-Length listing two values", Head("POST / HTTP/1.1", "Content-Length: 3, 30\r\n") + "abc",
       {400}},
      {"Content-Length with a sign", Head("POST / HTTP/1.1", "Content-Length: +3\r\n") + "abc", {400}},
      {"Content-Length past 64 bits", Head("POST / HTTP/1.1", "Content-Length: 99999999999999999999999\r\n"),
       {400, 413}},
      {"chunked twice", Head("POST / HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n",
       {400, 501}},
      // Chunk sizes.
      {"chunk size past 64 bits",
       Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
       {400, 413}},
      {"chunk size of 2^63", Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "8000000000000000\r\nabc",
       {400, 413}},
      {"chunk size past the body limit",
       Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "a00001\r\nabc", {413}},
      {"chunk extension of 12 MiB",
       Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "3;" + std::string(12 * kMiB, 'e') + "\r\nabc\r\n0\r\n\r\n",
       {400, 413, 431}},
      {"trailer section of 12 MiB",
       Head("POST / HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(12 * kMiB, 't') + "\r\n\r\n",
       {400, 413, 431}},
      {"body shorter than announced", Head("POST / HTTP/1.1", "Content-Length: 100\r\n") + "abc", {0}},
      // Request lines.
      {"no version", "GET /\r\nHost: x\r\n\r\n", {400}},
      {"control byte in the method", Head("G\x01T / HTTP/1.1"), {400}},
      {"empty request line", "\r\n\r\n\r\n", {0, 400}},
      {"only garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), {0, 400}},
      // Slow but well-formed: answered as any other request.
      {"request sent one byte at a time",
       Head("POST /slow?a=1 HTTP/1.1", form + "Content-Length: 7\r\n") + "b=2&c=3", {200}, "POST /slow",
       /*bytewise=*/true},
  };
}

TEST(HostileInputTest, EveryCaseGetsAClearAnswerAndTheServerKeepsServing) {
  TestServer server(EchoIntoBody);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    HostileAnswer answer = SendHostile(server.port(), c.request, c.bytewise);
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), answer.status), c.outcomes.end())
        << "status " << answer.status << ", answer begins: " << answer.raw.substr(0, 200);
    if (answer.status == 0) {
      EXPECT_TRUE(answer.raw.empty()) << "bytes that are no response: " << answer.raw.substr(0, 200);
    } else {
      ASSERT_FALSE(answer.head.empty());
    }
    ExpectCleanHead(answer);
    if (answer.status >= 400) {
      // A refused request ends its connection: nothing it carried is read as a second one.
      EXPECT_NE(std::find(answer.head.begin(), answer.head.end(), "Connection: close"), answer.head.end());
      EXPECT_EQ(answer.rest.find("HTTP/1."), std::string::npos) << answer.rest.substr(0, 200);
    }
    if (answer.status == 200 && !c.body_holds.empty()) {
      EXPECT_NE(answer.rest.find(c.body_holds), std::string::npos) << answer.rest.substr(0, 300);
    }
    ExpectStillServing(server.port());
  }
}

// The same hostile requests from many connections at once leave the server serving.
TEST(HostileInputTest, ConcurrentHostileConnectionsLeaveTheServerServing) {
  TestServer server(EchoIntoBody);
  std::vector<Case> cases = Cases();
  std::erase_if(cases, [](const Case& c) { return c.bytewise || c.request.size() > 64 * 1024; });
  std::vector<std::thread> clients;
  std::atomic<int> unclean{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (std::size_t i = t; i < cases.size() * 3; i += 8) {
        HostileAnswer answer = SendHostile(server.port(), cases[i % cases.size()].request);
        for (const std::string& line : answer.head) {
          if (ContainsIgnoreCase(line, kSmuggled)) ++unclean;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(unclean.load(), 0);
  ExpectStillServing(server.port());
}

}  // namespace
}  // namespace http
