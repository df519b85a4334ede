/*
 * Collects a handler's status, headers and body in plain members that can be read back afterwards.
 * The first status wins, and a body write without one settles it at 200, so a later WriteHeader
 * has no effect.
 */
#pragma once
// A ResponseWriter that keeps everything in memory, for tests and benchmarks.
#include <string>

#include "http/response_writer.hpp"

namespace http {

class ResponseRecorder : public ResponseWriter {
 public:
  // The same object is handed out before and after WriteHeader, so headers set late still show up
  // in headers().
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return true;
  }

  int status() const { return wrote_header_ ? status_ : 200; }
  bool wrote_header() const { return wrote_header_; }
  const Headers& headers() const { return header_; }
  const std::string& body() const { return body_; }
  void clear_body() { body_.clear(); }

 private:
  Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

}  // namespace http
