#pragma once
// The bytes of HTTP/1.1 requests for tests that talk to a loopback server.
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

struct RequestOptions {
  std::string_view headers = {};  // whole header lines, each ending in "\r\n"
  std::string_view body = {};     // sent as it is; give its Content-Length in `headers`
  std::string_view host = "t";
  bool close = false;        // ends the header with "Connection: close"
};

// "METHOD TARGET HTTP/1.1", the Host line, the given header lines, an optional
// "Connection: close", the blank line and the body.
inline std::string Request(std::string_view method, std::string_view target, const RequestOptions& options = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(options.host).append("\r\n");
  out.append(options.headers);
  if (options.close) out.append("Connection: close\r\n");
  out.append("\r\n").append(options.body);
  return out;
}

// A GET that keeps the connection open (for pipelining and keep-alive tests).
inline std::string Get(std::string_view target, std::string_view headers = "") {
  return Request("GET", target, {.headers = headers});
}

// A request for a one-shot Fetch: the server closes the connection after answering.
inline std::string OneShot(std::string_view method, std::string_view target, std::string_view headers = "") {
  return Request(method, target, {.headers = headers, .close = true});
}

// A one-shot request as a browser sends it to 127.0.0.1:`port`: a POST carries `form`
// as an application/x-www-form-urlencoded body.
inline std::string BrowserRequest(std::string_view method, std::string_view target, std::uint16_t port,
                                  std::string_view headers = "", std::string_view form = "") {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string all(headers);
  if (method == "POST") {
    all += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
  }
  return Request(method, target, {.headers = all, .body = form, .host = host, .close = true});
}

}  // namespace testsupport
