/*
 * Default body paths that end in the virtual Write, so a writer overriding only Write still
 * handles buffers and files.
 */
#include "http/response_writer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace http {

bool ResponseWriter::WriteBuffer(util::OutputBuffer& data) {
  const bool ok = Write(data.view());
  data.clear();
  return ok;
}

bool ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
  std::array<char, 64 * 1024> buffer;
  while (length > 0) {
    std::size_t want = length < buffer.size() ? static_cast<std::size_t>(length) : buffer.size();
    ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `length` bytes were read; that fails too, though earlier
    // chunks were already written.
    if (got <= 0) return false;
    if (!Write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return false;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace http
