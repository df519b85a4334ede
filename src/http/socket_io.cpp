/*
 * Hands all the requested bytes to the kernel or reports failure. Each loop tries the system call
 * first and polls only when the socket is full, then tries again. The deadline is an absolute
 * time, checked before each attempt as well as while waiting, so a peer that drains slowly cannot
 * stretch a call past it. A failure can come after part of the data has gone out.
 */
#include "http/socket_io.hpp"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cerrno>

namespace http {
namespace {

// Waits until the socket can take more bytes (or has failed, which the next send
// reports). False when the deadline passed first.
bool WaitWritable(int socket, Deadline deadline) {
  while (true) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      // Rounded up, since 0.4 ms cut to a zero timeout would spin until the deadline. A poll that
      // ends at the 60-second cap just goes round again.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<decltype(ms)>(ms, 60'000));
    }
    pollfd p{socket, POLLOUT, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool Expired(Deadline deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

}  // namespace

bool SendAll(int socket, iovec* buffers, std::size_t count, Deadline deadline, bool more) {
  while (count > 0) {
    if (Expired(deadline)) return false;
    if (buffers->iov_len == 0) {
      ++buffers;
      --count;
      continue;
    }
    msghdr message{};
    message.msg_iov = buffers;
    // sendmsg rejects a longer array; the remaining buffers go in later rounds.
    message.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable(socket, deadline)) return false;
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    // A short send can end inside a buffer. With lengths 10 and 20 and 15 bytes sent, the first is
    // passed and the second continues at offset 5 with 15 left. This changes the caller's array.
    while (count > 0 && left >= buffers->iov_len) {
      left -= buffers->iov_len;
      ++buffers;
      --count;
    }
    if (count > 0) {
      buffers->iov_base = static_cast<char*>(buffers->iov_base) + left;
      buffers->iov_len -= left;
    }
  }
  return true;
}

SendFileResult SendFileAll(int socket, int file, std::uint64_t offset, std::uint64_t length,
                           Deadline deadline) {
  // Bounded steps keep one large file from monopolising the socket call.
  constexpr std::uint64_t kStep = 1 << 20;
  bool sent_any = false;
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    if (Expired(deadline)) return SendFileResult::kFailed;
    ssize_t sent = ::sendfile(socket, file, &position, static_cast<std::size_t>(std::min(length, kStep)));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable(socket, deadline)) return SendFileResult::kFailed;
        continue;
      }
      // Only before the first byte may the caller still choose another way to send; later it would
      // repeat bytes.
      if (!sent_any && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        return SendFileResult::kUnsupported;
      }
      return SendFileResult::kFailed;
    }
    if (sent == 0) return SendFileResult::kFailed;  // the file is shorter than announced
    sent_any = true;
    length -= static_cast<std::uint64_t>(sent);
  }
  return SendFileResult::kDone;
}

}  // namespace http
