#pragma once
// The response writer the server hands to a handler. It runs on the handler's thread
// and writes straight to the connection's socket.
//
// The first kBufferSize body bytes are held back: an answer that fits goes out in one
// write with a Content-Length, a larger one streams in chunks (HTTP/1.1) or until the
// connection closes (HTTP/1.0). A Content-Length set by the handler is kept, and the
// body then streams as written. Without a Content-Type the type is detected from the
// body's first bytes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.hpp"
#include "http/response_writer.hpp"
#include "http/socket_io.hpp"

namespace http {

// The current time as an HTTP date, formatted at most once a second per thread.
std::string_view CurrentHTTPDate();

class ConnectionWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kBufferSize = 8 * 1024;
  // A file part up to this size that is written before the header block has gone is
  // read into the buffer and leaves with the headers in one write; larger ones go by
  // sendfile(2) after the headers.
  static constexpr std::size_t kInlineFileSize = 16 * 1024;

  struct Params {
    int socket = -1;
    Deadline deadline = kNoDeadline;
    bool head_request = false;
    bool http10 = false;
    bool keep_alive_requested = true;  // what the request's version and Connection ask
    // When set and true by the time the header block is built, the answer closes the
    // connection (the server is stopping).
    const std::atomic<bool>* closing = nullptr;
  };

  explicit ConnectionWriter(const Params& params);
  // Leaves its buffers' memory to the next writer on this thread.
  ~ConnectionWriter() override;
  ConnectionWriter(const ConnectionWriter&) = delete;
  ConnectionWriter& operator=(const ConnectionWriter&) = delete;

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteBuffer(util::OutputBuffer& data) override;
  bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool IsHeadRequest() const override { return head_; }

  // Completes the response after the handler has returned. True when the connection
  // may carry another request.
  bool Finish();

  // For the access log, after Finish: the status sent and the body bytes the handler
  // wrote (none for a HEAD request or a status without a body).
  int status() const { return status_; }
  std::uint64_t body_bytes() const { return body_allowed_ && !head_ ? written_ : 0; }
  // After Finish: whether a write to the socket failed (past the deadline, or the
  // client went away), so that the answer did not get out whole.
  bool failed() const { return phase_ == Phase::kFailed; }

 private:
  enum class Framing { kUndecided, kNone, kLength, kChunked, kUntilClose };
  // Where the answer is on its way out. kOpen: the handler may still set header fields.
  // kHeld: the status line and fields are laid out in head_block_, the first body bytes
  // held back with them. kSent: the header block has gone; the body follows. kFailed: a
  // write to the socket failed, and nothing more is sent.
  enum class Phase { kOpen, kHeld, kSent, kFailed };

  // Sends what is buffered and then `extra`, with the header block first if it has not
  // gone yet. `last` marks the end of the body.
  bool Send(std::string_view extra, bool last, bool more_follows = false);
  void CompleteHeaderBlock(std::string_view extra, bool last);
  // Reads `length` bytes of `fd` from `offset` onto the end of buffer_. False when the
  // file failed or ended first; what was read stays.
  bool ReadIntoBuffer(int fd, std::uint64_t offset, std::size_t length);

  const int socket_;
  const Deadline deadline_;
  const bool head_;
  const bool http10_;
  const bool keep_alive_requested_;
  const std::atomic<bool>* const closing_;

  Headers header_;
  int status_ = 200;
  Phase phase_ = Phase::kOpen;
  bool body_allowed_ = true;
  bool has_content_type_ = false;
  bool handler_close_ = false;
  bool keep_alive_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;  // body bytes accepted from the handler
  Framing framing_ = Framing::kUndecided;

  std::string head_block_;  // status line and header fields
  util::OutputBuffer buffer_;  // body bytes not sent yet
  char chunk_size_line_[20];
};

}  // namespace http
