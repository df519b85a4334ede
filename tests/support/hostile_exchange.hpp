#pragma once
// Sends hostile request bytes to a loopback server and keeps the raw answer, so that
// tests can inspect the response's header block byte for byte (RawClient's parsed
// headers would already have lost what a split header line looks like).
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"

namespace testsupport {

struct HostileAnswer {
  std::string raw;                // every byte the server sent until it closed
  int status = 0;                 // of the first response; 0 when none came
  std::vector<std::string> head;  // its header lines, status line first, split at CRLF
  std::string rest;               // what follows its header block
};

// Splits the first response of `raw` into its lines. A header block that does not end
// in CRLF CRLF leaves `head` empty.
inline HostileAnswer ParseHostileAnswer(std::string raw) {
  HostileAnswer answer;
  answer.raw = std::move(raw);
  auto end = answer.raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string_view block = std::string_view(answer.raw).substr(0, end);
  while (true) {
    auto eol = block.find("\r\n");
    answer.head.emplace_back(block.substr(0, eol));
    if (eol == std::string_view::npos) break;
    block.remove_prefix(eol + 2);
  }
  answer.rest = answer.raw.substr(end + 4);
  const std::string& status_line = answer.head.front();
  if (status_line.starts_with("HTTP/1.") && status_line.size() >= 12) {
    answer.status = std::atoi(status_line.substr(9, 3).c_str());
  }
  return answer;
}

// Sends `request` on a new connection (one byte at a time when `bytewise`), then ends
// the sending direction and reads until the server closes. Sending runs on a thread of
// its own while the answer is read, so an early answer (413, 431) is read before the
// server's close can turn into a reset that would discard it.
inline HostileAnswer SendHostile(std::uint16_t port, const std::string& request, bool bytewise = false,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(8000)) {
  RawClient client(port);
  if (!client.connected()) return {};
  std::thread sender([&] {
    if (bytewise) {
      for (char c : request) {
        if (!client.Send(std::string_view(&c, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else if (!client.Send(request)) {
      return;
    }
    client.ShutdownSend();
  });
  std::string raw = client.ReadUntilClose(limit);
  sender.join();
  return ParseHostileAnswer(std::move(raw));
}

}  // namespace testsupport
