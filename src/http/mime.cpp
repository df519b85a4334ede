/*
 * Turns the text after a file name's last dot into a content type by trying two sources in turn. A
 * linear scan of the compiled-in array answers the usual web files without reading the disk. The
 * system's table is parsed the first time an extension misses that array and then stays in memory,
 * so later edits to it go unseen while the process runs. Nothing changes after that one load, so
 * lookups take no lock of their own.
 */
#include "http/mime.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "util/unicode.hpp"

namespace http {
namespace {

// The views point at string literals, which live as long as the program. Extensions must be
// written in lower case, because the lookup compares them byte by byte with a lower-cased name.
struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Types browsers rely on, independent of what the host's mime.types says.
constexpr std::array kCommonTypes = {
    ExtensionType{"avif", "image/avif"},
    ExtensionType{"css", "text/css; charset=utf-8"},
    ExtensionType{"csv", "text/csv; charset=utf-8"},
    ExtensionType{"gif", "image/gif"},
    ExtensionType{"htm", "text/html; charset=utf-8"},
    ExtensionType{"html", "text/html; charset=utf-8"},
    ExtensionType{"ico", "image/vnd.microsoft.icon"},
    ExtensionType{"jpeg", "image/jpeg"},
    ExtensionType{"jpg", "image/jpeg"},
    ExtensionType{"js", "text/javascript; charset=utf-8"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"map", "application/json"},
    ExtensionType{"md", "text/markdown; charset=utf-8"},
    ExtensionType{"mjs", "text/javascript; charset=utf-8"},
    ExtensionType{"mp3", "audio/mpeg"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"ogg", "audio/ogg"},
    ExtensionType{"otf", "font/otf"},
    ExtensionType{"pdf", "application/pdf"},
    ExtensionType{"png", "image/png"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"ttf", "font/ttf"},
    ExtensionType{"txt", "text/plain; charset=utf-8"},
    ExtensionType{"wasm", "application/wasm"},
    ExtensionType{"webm", "video/webm"},
    ExtensionType{"webmanifest", "application/manifest+json"},
    ExtensionType{"webp", "image/webp"},
    ExtensionType{"woff", "font/woff"},
    ExtensionType{"woff2", "font/woff2"},
    ExtensionType{"xml", "text/xml; charset=utf-8"},
    ExtensionType{"zip", "application/zip"},
};

using TypeTable = std::unordered_map<std::string, std::string>;

// A line holds a type and then its extensions: "image/jpeg jpeg JPG # photos" gives entries for
// jpeg and jpg. A type without extensions adds nothing, and a file that cannot be opened fails the
// first getline, which leaves the table empty.
TypeTable ReadMimeTypes(const char* file) {
  TypeTable table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, extension;
    if (!(fields >> type)) continue;
    while (fields >> extension) {
      table.emplace(util::unicode::ToLower(extension), type);  // the first mention wins
    }
  }
  return table;
}

// Read on first use; a function-local static is initialised once even under concurrency.
const TypeTable& SystemTypes() {
  static const TypeTable table = ReadMimeTypes("/etc/mime.types");
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // No dot, or a dot at the very end as in "notes.", leaves no extension to look up. A leading dot
  // counts like any other, so ".css" gets the stylesheet type.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return {};
  const std::string extension = util::unicode::ToLower(file_name.substr(dot + 1));
  for (const auto& entry : kCommonTypes) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  const TypeTable& system = SystemTypes();
  if (auto it = system.find(extension); it != system.end()) return it->second;
  return {};
}

}  // namespace http
