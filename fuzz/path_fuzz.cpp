// Lexical path cleaning and joining. Input: one path, or two separated by a NUL byte
// (the first is then joined with the second).
#include "fuzz_support.hpp"
#include "util/path.hpp"

namespace {

bool HasSegment(std::string_view p, std::string_view segment) {
  while (true) {
    std::string_view head = fuzz::TakeUntil(p, '/');
    if (head == segment) return true;
    if (p.empty()) return false;
  }
}

void CheckCleaned(std::string_view input, const std::string& out) {
  FUZZ_CHECK(!out.empty(), input);
  FUZZ_CHECK(out.find("//") == std::string::npos, out);
  FUZZ_CHECK(out.find("/./") == std::string::npos, out);
  FUZZ_CHECK(out == "." || !HasSegment(out, "."), out);
  FUZZ_CHECK(out == "/" || !out.ends_with('/'), out);
  FUZZ_CHECK(util::path::Clean(out) == out, out);  // cleaning is idempotent
  const bool rooted = !input.empty() && input.front() == '/';
  FUZZ_CHECK(rooted == out.starts_with('/'), out);
  if (rooted) {
    // Nothing climbs above the root.
    FUZZ_CHECK(!HasSegment(out, ".."), out);
  } else {
    // ".." survives only as a prefix a relative path cannot drop.
    std::string_view rest = out;
    bool past_dotdots = false;
    while (!rest.empty()) {
      std::string_view segment = fuzz::TakeUntil(rest, '/');
      if (segment != "..") past_dotdots = true;
      FUZZ_CHECK(!(past_dotdots && segment == ".."), out);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::AsText(data, size);
  const bool pair = rest.find('\0') != std::string_view::npos;
  const std::string_view a = fuzz::TakeUntil(rest, '\0');

  CheckCleaned(a, util::path::Clean(a));
  if (!pair) {
    // A folder joined with a path that holds no "..": the result stays inside it.
    const std::string joined = util::path::Join("/srv/www", a);
    if (!HasSegment(a, "..")) {
      FUZZ_CHECK(joined == "/srv/www" || joined.starts_with("/srv/www/"), joined);
    }
    return 0;
  }

  const std::string_view b = rest;
  const std::string joined = util::path::Join(a, b);
  if (a.empty() && b.empty()) {
    FUZZ_CHECK(joined.empty(), joined);
    return 0;
  }
  const std::string concatenated =
      a.empty() ? std::string(b) : b.empty() ? std::string(a) : std::string(a) + "/" + std::string(b);
  FUZZ_CHECK(joined == util::path::Clean(concatenated), joined);
  CheckCleaned(concatenated, joined);
  return 0;
}
