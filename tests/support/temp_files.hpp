#pragma once
// Folders of the test servers: a fresh temporary folder, and a folder made once per
// machine that many test processes share.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "util/error.hpp"

namespace testsupport {

// A new, empty folder in the temporary folder whose name starts with `prefix`.
inline util::Result<std::filesystem::path> MakeTempFolder(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return util::MakeError("cannot create a folder for " + pattern);
  return std::filesystem::path(pattern);
}

struct SharedFolder {
  std::filesystem::path path;
  bool reused = false;  // made earlier, perhaps by another process
};

// The folder `ready`, made by `make` unless `complete` says it is there already. `make`
// fills a fresh folder aside that is then renamed into place, so processes that race
// for the folder never see half of one; the loser of a race throws its copy away.
inline util::Result<SharedFolder> MakeSharedFolder(const std::filesystem::path& ready,
                                                   const std::function<bool(const std::filesystem::path&)>& complete,
                                                   const std::function<util::Status(const std::filesystem::path&)>& make) {
  namespace fs = std::filesystem;
  if (complete(ready)) return SharedFolder{ready, true};
  auto scratch = MakeTempFolder(ready.filename().string() + "-making-");
  if (!scratch) return scratch.error();
  if (auto error = make(*scratch)) {
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
    return *error;
  }
  std::error_code renamed;
  fs::rename(*scratch, ready, renamed);
  if (renamed) {  // another process got there first
    std::error_code ignored;
    fs::remove_all(*scratch, ignored);
  }
  if (!complete(ready)) return util::MakeError("nothing complete at " + ready.string());
  return SharedFolder{ready, static_cast<bool>(renamed)};
}

}  // namespace testsupport
