/*
 * Draws bytes from the kernel and writes them as lower-case hex, or checks that a text has that
 * form. SecureRandom may come back short, so RandomHex compares the count before it encodes
 * anything.
 */
#include "util/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/log.hpp"

namespace util {

std::size_t SecureRandom(unsigned char* out, std::size_t length) {
  std::size_t filled = 0;
  while (filled < length) {
    // One call may give fewer bytes than asked for, so each turn asks for the rest; an
    // interrupting signal only repeats the turn.
    ssize_t got = ::getrandom(out + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::string HexEncode(const unsigned char* data, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (std::size_t i = 0; i < length; ++i) {
    // Byte 0x3f gives '3', then 'f'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  if (SecureRandom(data.data(), data.size()) != data.size()) {
    log::Fatal("secure random source failed");
  }
  return HexEncode(data.data(), data.size());
}

bool IsRandomHex(std::string_view text, std::size_t bytes) {
  return text.size() == 2 * bytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace util
