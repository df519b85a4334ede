#pragma once
// Shared pieces of the fuzz targets: a failed invariant aborts with the reason, so
// libFuzzer records the input as a crash; temporary folders live for the process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant failed: %s\n  detail: [%.*s]\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)            \
  do {                                      \
    if (!(cond)) ::fuzz::Fail(#cond, detail); \
  } while (0)

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits off the text before the first `separator`; `rest` keeps what follows it.
inline std::string_view TakeUntil(std::string_view& rest, char separator) {
  auto at = rest.find(separator);
  std::string_view head = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return head;
}

// A fresh folder under the system's temporary folder, removed when the process exits
// normally (a crash leaves it for inspection). Fixtures live until exit, so removal
// runs from an exit handler rather than a destructor.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", pattern);
    path_ = pattern;
    if (Created().empty()) std::atexit(RemoveAll);
    Created().push_back(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void Write(const std::filesystem::path& relative, std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

 private:
  static std::vector<std::filesystem::path>& Created() {
    static auto* paths = new std::vector<std::filesystem::path>;
    return *paths;
  }
  static void RemoveAll() {
    std::error_code ignored;
    for (const auto& path : Created()) std::filesystem::remove_all(path, ignored);
  }

  std::filesystem::path path_;
};

}  // namespace fuzz
