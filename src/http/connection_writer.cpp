#include "http/connection_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include <boost/beast/http/status.hpp>

#include "http/http_date.hpp"
#include "http/sniff.hpp"

namespace http {
namespace {

std::optional<std::uint64_t> ParseLength(std::string_view text) {
  text = TrimOWS(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True when a comma-separated header value lists `token` (ASCII case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::string_view item = value.substr(0, value.find(','));
    value.remove_prefix(item.size() < value.size() ? item.size() + 1 : item.size());
    if (EqualsIgnoreCase(TrimOWS(item), token)) return true;
  }
  return false;
}

// The fields a handler sets that the writer looks at.
enum class Field { kOther, kContentLength, kTransferEncoding, kConnection, kContentType, kDate };

Field Classify(std::string_view name) {
  // By length first: most names then need no comparison at all.
  const auto is = [&](std::string_view known) { return EqualsIgnoreCase(name, known); };
  switch (name.size()) {
    case 4: return is("Date") ? Field::kDate : Field::kOther;
    case 10: return is("Connection") ? Field::kConnection : Field::kOther;
    case 12: return is("Content-Type") ? Field::kContentType : Field::kOther;
    case 14: return is("Content-Length") ? Field::kContentLength : Field::kOther;
    case 17: return is("Transfer-Encoding") ? Field::kTransferEncoding : Field::kOther;
    default: return Field::kOther;
  }
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  p = std::copy(name.begin(), name.end(), p);
  *p++ = ':';
  *p++ = ' ';
  p = std::copy(value.begin(), value.end(), p);
  *p++ = '\r';
  *p = '\n';
}

void AppendStatusLine(std::string& out, int status) {
  // The status is three digits (WriteHeader keeps it within 100..999).
  const char digits[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  const std::string_view code(digits, sizeof digits);
  out.append("HTTP/1.1 ");
  out.append(code);
  out.push_back(' ');
  auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason.front() == '<') {
    out.append("status code ");
    out.append(code);
  } else {
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
}

iovec Buffer(std::string_view s) {
  return iovec{const_cast<char*>(s.data()), s.size()};
}

}  // namespace

std::string_view CurrentHTTPDate() {
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now.time_since_epoch().count() != cached_second) {
    cached_second = now.time_since_epoch().count();
    cached = FormatHTTPDate(now);
  }
  return cached;
}

namespace {

// The buffers of this thread's last finished writer, kept for the next one: a thread
// serves one request after another, and each would otherwise allocate and free both.
struct SpareBuffers {
  std::string head_block;
  util::OutputBuffer body;
  Headers header;
};
thread_local SpareBuffers spare_buffers;

// Larger buffers (a long stream's, an inline file's) are not kept.
constexpr std::size_t kMaxSpareCapacity = ConnectionWriter::kInlineFileSize + 1024;

template <class Buffer>
void KeepSpare(Buffer& from, Buffer& spare) {
  if (from.capacity() > kMaxSpareCapacity || from.capacity() <= spare.capacity()) return;
  from.clear();
  spare = std::move(from);
}

}  // namespace

ConnectionWriter::ConnectionWriter(const Params& params)
    : socket_(params.socket),
      deadline_(params.deadline),
      head_(params.head_request),
      http10_(params.http10),
      keep_alive_requested_(params.keep_alive_requested),
      closing_(params.closing),
      header_(std::move(spare_buffers.header)),
      head_block_(std::move(spare_buffers.head_block)),
      buffer_(std::move(spare_buffers.body)) {
  header_.clear();
  head_block_.clear();
  buffer_.clear();
}

ConnectionWriter::~ConnectionWriter() {
  KeepSpare(header_, spare_buffers.header);
  KeepSpare(head_block_, spare_buffers.head_block);
  KeepSpare(buffer_, spare_buffers.body);
}

void ConnectionWriter::WriteHeader(int status) {
  if (phase_ != Phase::kOpen) return;
  phase_ = Phase::kHeld;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  body_allowed_ = status >= 200 && status != 204 && status != 304;

  // The header map is serialised now: later changes to it have no effect. The fields
  // that frame the body are left to CompleteHeaderBlock.
  head_block_.reserve(256);
  AppendStatusLine(head_block_, status);
  bool has_date = false;
  for (const auto& [name, value] : header_) {
    if (!IsToken(name)) continue;
    switch (Classify(name)) {
      case Field::kContentLength:
        if (body_allowed_ && !declared_length_) declared_length_ = ParseLength(value);
        continue;
      case Field::kTransferEncoding:
        continue;
      case Field::kConnection:
        if (HasToken(value, "close")) handler_close_ = true;
        continue;
      case Field::kContentType:
        has_content_type_ = true;
        break;
      case Field::kDate:
        has_date = true;
        break;
      case Field::kOther:
        break;
    }
    AppendField(head_block_, name, value);
  }
  if (!has_date) AppendField(head_block_, "Date", CurrentHTTPDate());
}

void ConnectionWriter::CompleteHeaderBlock(std::string_view extra, bool last) {
  if (body_allowed_ && !has_content_type_ && written_ > 0) {
    std::string sample;
    std::string_view data = buffer_.view();
    if (buffer_.empty()) {
      data = extra;
    } else if (buffer_.size() < kSniffLength && !extra.empty()) {
      sample = data;
      sample.append(extra.substr(0, kSniffLength - buffer_.size()));
      data = sample;
    }
    AppendField(head_block_, "Content-Type", DetectContentType(data));
  }

  std::uint64_t length = 0;
  if (!body_allowed_) {
    framing_ = Framing::kNone;
  } else if (declared_length_) {
    framing_ = Framing::kLength;
    length = *declared_length_;
  } else if (last) {
    // The whole body is known. A HEAD answer for which the handler wrote nothing
    // says nothing about a length.
    framing_ = head_ && written_ == 0 ? Framing::kNone : Framing::kLength;
    length = written_;
  } else if (head_) {
    framing_ = Framing::kNone;
  } else if (http10_) {
    framing_ = Framing::kUntilClose;
  } else {
    framing_ = Framing::kChunked;
  }

  if (framing_ == Framing::kLength) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
    AppendField(head_block_, "Content-Length", std::string_view(digits, end - digits));
  } else if (framing_ == Framing::kChunked) {
    AppendField(head_block_, "Transfer-Encoding", "chunked");
  }
  keep_alive_ = keep_alive_requested_ && !handler_close_ && framing_ != Framing::kUntilClose &&
                !(closing_ && closing_->load(std::memory_order_relaxed));
  if (!keep_alive_) {
    AppendField(head_block_, "Connection", "close");
  } else if (http10_) {
    AppendField(head_block_, "Connection", "keep-alive");
  }
  head_block_.append("\r\n");
}

bool ConnectionWriter::Send(std::string_view extra, bool last, bool more_follows) {
  std::array<iovec, 6> parts;
  std::size_t count = 0;
  if (phase_ == Phase::kHeld) {
    CompleteHeaderBlock(extra, last);
    phase_ = Phase::kSent;
    parts[count++] = Buffer(head_block_);
  }
  const bool send_body = body_allowed_ && !head_;
  if (send_body && framing_ == Framing::kChunked) {
    std::size_t size = buffer_.size() + extra.size();
    if (size > 0) {
      char* end = std::to_chars(chunk_size_line_, chunk_size_line_ + sizeof chunk_size_line_ - 2, size, 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      parts[count++] = iovec{chunk_size_line_, static_cast<std::size_t>(end - chunk_size_line_)};
      parts[count++] = Buffer(buffer_.view());
      parts[count++] = Buffer(extra);
      parts[count++] = Buffer("\r\n");
    }
    if (last) parts[count++] = Buffer("0\r\n\r\n");
  } else if (send_body) {
    parts[count++] = Buffer(buffer_.view());
    parts[count++] = Buffer(extra);
  }
  bool ok = SendAll(socket_, parts.data(), count, deadline_, more_follows);
  buffer_.clear();
  if (!ok) phase_ = Phase::kFailed;
  return ok;
}

bool ConnectionWriter::Write(std::string_view data) {
  if (phase_ == Phase::kOpen) WriteHeader(200);
  if (phase_ == Phase::kFailed) return false;
  if (!body_allowed_) return true;
  bool overflow = false;
  if (declared_length_ && !head_) {
    std::uint64_t room = *declared_length_ - std::min(written_, *declared_length_);
    if (data.size() > room) {
      data = data.substr(0, static_cast<std::size_t>(room));
      overflow = true;  // bytes beyond the announced length are dropped
    }
  }
  written_ += data.size();
  if (head_) {
    // Nothing is sent, but the first bytes still decide the Content-Type.
    if (buffer_.size() < kSniffLength) {
      buffer_.append(data.substr(0, kSniffLength - buffer_.size()));
    }
    return true;
  }
  if (phase_ == Phase::kHeld && buffer_.empty() && declared_length_ && written_ == *declared_length_) {
    // The whole announced body in one piece (a file held in memory): it leaves with the
    // header block from where it is, without a copy into the buffer.
    return Send(data, true) && !overflow;
  }
  if (buffer_.size() + data.size() <= kBufferSize) {
    // One allocation for the whole buffer: a body written in pieces would otherwise
    // grow it, and copy it, piece by piece.
    if (buffer_.capacity() < buffer_.size() + data.size()) buffer_.reserve(kBufferSize);
    buffer_.append(data);
    return !overflow;
  }
  return Send(data, false) && !overflow;
}

bool ConnectionWriter::WriteBuffer(util::OutputBuffer& data) {
  if (phase_ == Phase::kOpen) WriteHeader(200);
  // Bytes that Write would only append to an empty buffer are taken with their storage.
  if (buffer_.empty() && data.size() <= kBufferSize && phase_ != Phase::kFailed && body_allowed_ && !head_ &&
      !declared_length_) {
    written_ += data.size();
    buffer_.swap(data);
    return true;
  }
  return ResponseWriter::WriteBuffer(data);
}

bool ConnectionWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (phase_ == Phase::kOpen) WriteHeader(200);
  if (phase_ == Phase::kFailed) return false;
  if (!body_allowed_) return true;
  if (head_) {
    written_ += length;
    return true;
  }
  // The kernel path needs the framing and the type settled without reading the file.
  if (!declared_length_ || !has_content_type_) {
    return ResponseWriter::WriteFile(fd, offset, length);
  }
  bool overflow = false;
  std::uint64_t room = *declared_length_ - std::min(written_, *declared_length_);
  if (length > room) {
    length = room;
    overflow = true;
  }
  if (phase_ == Phase::kHeld && buffer_.size() + length <= kInlineFileSize) {
    // Sent with the headers by the next write, at the latest by Finish. A file that
    // came up short leaves the body short, which Finish answers by closing.
    const std::size_t before = buffer_.size();
    const bool complete = ReadIntoBuffer(fd, offset, static_cast<std::size_t>(length));
    written_ += buffer_.size() - before;
    return complete && !overflow;
  }
  if (!Send({}, false, /*more_follows=*/length > 0)) return false;
  switch (SendFileAll(socket_, fd, offset, length, deadline_)) {
    case SendFileResult::kDone:
      written_ += length;
      return !overflow;
    case SendFileResult::kUnsupported:
      return ResponseWriter::WriteFile(fd, offset, length) && !overflow;
    case SendFileResult::kFailed:
      phase_ = Phase::kFailed;
      return false;
  }
  return false;
}

bool ConnectionWriter::ReadIntoBuffer(int fd, std::uint64_t offset, std::size_t length) {
  char* const start = buffer_.Reserve(length);
  std::size_t got = 0;
  bool complete = true;
  while (got < length) {
    ssize_t n = ::pread(fd, start + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = false;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  buffer_.Commit(start + got);
  return complete;
}

bool ConnectionWriter::Finish() {
  if (phase_ == Phase::kOpen) WriteHeader(200);
  if (phase_ == Phase::kHeld || (phase_ == Phase::kSent && (!buffer_.empty() || framing_ == Framing::kChunked))) {
    Send({}, true);
  }
  if (phase_ == Phase::kFailed) return false;
  // A body shorter than its announced length leaves the client unable to find the end
  // of this response; only closing the connection tells it.
  if (declared_length_ && body_allowed_ && !head_ && written_ < *declared_length_) return false;
  return keep_alive_;
}

}  // namespace http
