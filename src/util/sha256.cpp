#include "util/sha256.hpp"

#include <openssl/evp.h>

#include "util/random.hpp"

namespace util {

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest fails only when the library cannot allocate its context; an empty digest
  // then matches no stored one.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return HexEncode(digest, length);
}

}  // namespace util
