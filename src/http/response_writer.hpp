#pragma once
// Where a handler writes its answer.
#include <cstdint>
#include <string_view>

#include "http/headers.hpp"
#include "util/output_buffer.hpp"

namespace http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header map; changes after the status is written have no effect.
  virtual Headers& Header() = 0;

  // Writes the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;

  // Writes body bytes (writing the status 200 first if none was written).
  // Returns false once the connection has failed; later writes do nothing.
  virtual bool Write(std::string_view data) = 0;

  // Writes the bytes of `data` as Write does, and leaves `data` empty. A writer that
  // would hold all of them back may take the buffer's storage in place of a copy, and
  // give `data` other storage. The default is Write.
  virtual bool WriteBuffer(util::OutputBuffer& data);

  // Writes `length` bytes of an open file, starting at `offset`, as body bytes.
  // Implementations may hand the file to the kernel (sendfile); this default reads
  // bounded chunks and passes them to Write.
  virtual bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

  // True when the request is a HEAD request, whose answer carries no body; writers
  // then drop body bytes themselves, so handlers need not check.
  virtual bool IsHeadRequest() const { return false; }
};

}  // namespace http
