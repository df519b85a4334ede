/*
 * Finds the working directory, preferring PWD because it keeps the symbolic links in the path,
 * which getcwd resolves.
 */
#include "util/wd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace util {

std::string WorkingDirectory() {
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat logical{}, physical{};
    // Equal device and inode numbers prove that PWD is not stale.
    if (::stat(pwd, &logical) == 0 && ::stat(".", &physical) == 0 &&
        logical.st_dev == physical.st_dev && logical.st_ino == physical.st_ino) {
      return pwd;
    }
  }
  std::vector<char> buffer(4096);
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    // The buffer doubles from 4096 bytes; 2 MiB is the last size tried.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace util
