#pragma once
// A response writer that compresses an HTML answer with gzip on its way to another
// writer, for clients that accept gzip. It holds back the first bytes until it knows
// whether the body is worth compressing (at least `min_size` bytes, of type text/html,
// with no Content-Encoding or Content-Length of the handler's own); from then on the
// body streams through the compressor. Smaller or other answers pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace http {

class GzipWriter final : public ResponseWriter {
 public:
  static constexpr std::size_t kDefaultMinSize = 1024;

  // `level` is zlib's, 1 (fastest) to 9.
  GzipWriter(ResponseWriter& inner, int level, std::size_t min_size = kDefaultMinSize);
  ~GzipWriter() override;
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool WriteBuffer(util::OutputBuffer& data) override;
  bool IsHeadRequest() const override { return inner_.IsHeadRequest(); }

  // Passes on what is held back and ends the compressed stream. Call once, after the
  // handler has written everything; false when the inner writer failed.
  bool Finish();

  bool compressing() const { return compressing_; }

 private:
  class Deflater;

  // Decides with the bytes held back so far and `last` telling whether more follow.
  bool Decide(bool last);
  bool Compress(std::string_view data, bool finish);

  ResponseWriter& inner_;
  const int level_;
  const std::size_t min_size_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool decided_ = false;
  bool compressing_ = false;
  bool failed_ = false;
  std::string held_;  // body bytes before the decision
  std::unique_ptr<Deflater> deflater_;
};

}  // namespace http
