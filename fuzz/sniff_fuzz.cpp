// Content-type detection. Invariants: a type always comes back, it is a header-safe
// text, and only the first 512 bytes decide it.
#include "fuzz_support.hpp"
#include "http/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::string_view type = http::DetectContentType(text);
  FUZZ_CHECK(!type.empty(), text);
  FUZZ_CHECK(type.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos, type);
  FUZZ_CHECK(type.find('/') != std::string_view::npos, type);
  FUZZ_CHECK(http::DetectContentType(text.substr(0, http::kSniffLength)) == type, type);
  // A prefix that is itself shorter than the window still decides for the whole.
  if (size <= http::kSniffLength) {
    std::string longer(text);
    longer.append(http::kSniffLength, '\x01');
    FUZZ_CHECK(http::DetectContentType(longer.substr(0, http::kSniffLength)) ==
                   http::DetectContentType(longer), type);
  }
  return 0;
}
