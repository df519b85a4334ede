#pragma once
// Helpers of the configuration tests: a temporary tree of real files, and a
// readable form of Config for failure messages.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "server/config.hpp"

namespace server {

inline void PrintTo(const Config& c, std::ostream* os) {
  *os << "{view.title=\"" << c.View.Title << "\" db={\"" << c.DB.Username << "\",\"" << c.DB.Password << "\",\""
      << c.DB.Database << "\",\"" << c.DB.Address << "\"," << c.DB.MaxIdle << "} server={\"" << c.Server.Host
      << "\"," << c.Server.Port << ",\"" << c.Server.UI << "\"} Wiki={\"" << c.Wiki.URL << "\",\""
      << c.Wiki.Username << "\",\"" << c.Wiki.Password << "\"} Test={" << c.Test.Enabled << ",\""
      << c.Test.Username << "\",\"" << c.Test.Password << "\"}}";
}

}  // namespace server

namespace server::testing {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillnest-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The canonical path, so that it can serve as a logical working directory.
    root_ = std::filesystem::canonical(pattern);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The absolute path of `relative` inside the tree.
  std::string Path(std::string_view relative) const { return (root_ / relative).string(); }

  // Writes `content` to `relative`, creating the folders on the way.
  std::string Write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file.string();
  }

  std::string MakeFolder(std::string_view relative) const {
    std::filesystem::create_directories(root_ / relative);
    return Path(relative);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace server::testing
