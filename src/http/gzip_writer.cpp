#include "http/gzip_writer.hpp"

#include <zlib.h>

#include <vector>

#include "http/sniff.hpp"

namespace http {

// One zlib stream in gzip framing. The state of level 1 to 9 costs about 256 KiB, so each
// thread keeps one for reuse and only resets it between answers.
class GzipWriter::Deflater {
 public:
  static std::unique_ptr<Deflater> Take(int level) {
    auto& spare = Spare();
    if (spare && spare->level_ == level && deflateReset(&spare->stream_) == Z_OK) return std::move(spare);
    auto made = std::unique_ptr<Deflater>(new Deflater(level));
    if (!made->ok_) return nullptr;
    return made;
  }
  static void Give(std::unique_ptr<Deflater> deflater) {
    if (deflater && deflater->ok_) Spare() = std::move(deflater);
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }

  // Compresses `data` (and ends the stream when `finish`), handing every full output
  // buffer to `sink`. False when zlib or the sink failed.
  template <class Sink>
  bool Run(std::string_view data, bool finish, Sink&& sink) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      stream_.next_out = out_.data();
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) return false;
      const std::size_t produced = out_.size() - stream_.avail_out;
      if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(out_.data()), produced))) {
        return false;
      }
      if (finish ? result == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out > 0)) return true;
    }
  }

 private:
  explicit Deflater(int level) : level_(level), out_(16 * 1024) {
    // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
    ok_ = deflateInit2(&stream_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  static std::unique_ptr<Deflater>& Spare() {
    thread_local std::unique_ptr<Deflater> spare;
    return spare;
  }

  const int level_;
  z_stream stream_{};
  bool ok_ = false;
  std::vector<Bytef> out_;
};

GzipWriter::GzipWriter(ResponseWriter& inner, int level, std::size_t min_size)
    : inner_(inner), level_(level), min_size_(min_size) {}

GzipWriter::~GzipWriter() { Deflater::Give(std::move(deflater_)); }

void GzipWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
}

bool GzipWriter::Write(std::string_view data) {
  if (failed_) return false;
  WriteHeader(200);
  if (decided_) {
    if (!compressing_) return inner_.Write(data);
    return Compress(data, false);
  }
  held_.append(data);
  if (held_.size() >= min_size_) return Decide(false);
  return true;
}

bool GzipWriter::WriteBuffer(util::OutputBuffer& data) {
  if (decided_ && !compressing_) return inner_.WriteBuffer(data);
  const bool ok = Write(data.view());
  data.clear();
  return ok;
}

bool GzipWriter::Decide(bool last) {
  decided_ = true;
  Headers& h = inner_.Header();
  const bool body_allowed = status_ >= 200 && status_ != 204 && status_ != 304;
  std::string type;
  if (auto preset = h.Get("Content-Type")) {
    type = std::string(*preset);
  } else if (!held_.empty()) {
    type = std::string(DetectContentType(held_));
  }
  const bool html = type.starts_with("text/html");
  compressing_ = body_allowed && html && held_.size() >= min_size_ && !h.Has("Content-Encoding") &&
                 !h.Has("Content-Length");
  if (compressing_) {
    deflater_ = Deflater::Take(level_);
    compressing_ = deflater_ != nullptr;
  }
  if (compressing_) {
    // The type was sniffed from the plain bytes; the writer below would see gzip's.
    h.Set("Content-Type", type);
    h.Set("Content-Encoding", "gzip");
  }
  if (wrote_header_) inner_.WriteHeader(status_);
  std::string held = std::move(held_);
  held_.clear();
  if (!compressing_) return held.empty() || inner_.Write(held);
  return Compress(held, last);
}

bool GzipWriter::Compress(std::string_view data, bool finish) {
  if (!deflater_->Run(data, finish, [this](std::string_view out) { return inner_.Write(out); })) {
    failed_ = true;
  }
  return !failed_;
}

bool GzipWriter::Finish() {
  if (failed_) return false;
  if (!decided_) {
    if (!wrote_header_ && held_.empty()) return true;  // nothing written: the writer below decides
    return Decide(true);
  }
  if (compressing_) return Compress({}, true);
  return true;
}

}  // namespace http
