#pragma once
// Blocking-style output on a non-blocking socket, for handler threads: every call waits
// for room with poll(2) and gives up at the deadline. Nothing here closes the socket,
// so a timer may shut it down (not close it) at any time to make these calls fail.
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace http {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Sends every byte of the buffers (empty ones are skipped). With `more`, the kernel may
// hold the last segment back for data that follows at once (MSG_MORE).
bool SendAll(int socket, iovec* buffers, std::size_t count, Deadline deadline, bool more = false);

enum class SendFileResult {
  kDone,
  kUnsupported,  // the file cannot be sent by sendfile(2); nothing was sent
  kFailed,       // the socket failed, the deadline passed or the file ended early
};

// Sends `length` bytes of `file` from `offset` with sendfile(2).
SendFileResult SendFileAll(int socket, int file, std::uint64_t offset, std::uint64_t length,
                           Deadline deadline);

}  // namespace http
