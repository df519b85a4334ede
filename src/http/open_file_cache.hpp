#pragma once
// Keeps the files served most recently open between requests, so that serving a known
// file again costs one stat(2) of its path instead of open, fstat and close.
//
// An entry is reused only while a fresh stat of the path shows the same device, inode
// and change time as the file that was opened. Holding the descriptor keeps the inode
// from being freed, so its number cannot come back as another file's; the change time
// moves on every write, chmod, chown and link count change, though only at the clock's
// resolution: a second change within the same tick keeps the time of the first. So a
// file changed less than kSettleTime ago is served but not kept. Descriptors are shared with
// the requests that use them: evicting an entry never closes a file that is still being
// sent. Users read them with positional reads only (pread, sendfile with an offset), as
// the file position is shared.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/slotted_shared_mutex.hpp"

namespace http {

// Owns one descriptor and closes it; for a small file that the cache keeps, also holds
// its bytes, so that serving it again reads nothing and the answer leaves in one write.
class FileDescriptor {
 public:
  // Files up to this size are held in memory while they are kept.
  static constexpr std::size_t kContentLimit = 64 * 1024;

  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

  // Reads the whole file when `info` (its fstat) shows a regular file of at most
  // kContentLimit bytes; a read that fails or comes up short keeps nothing.
  void LoadContent(const struct stat& info);
  // The file's bytes as LoadContent read them, or null.
  const std::string* content() const { return has_content_ ? &content_ : nullptr; }

  // The answer's header values that follow from the file alone, worked out once for a
  // file whose content is held.
  struct HeaderValues {
    std::string tag;            // ETag
    std::string last_modified;  // empty when the time cannot be told
    std::string type;           // Content-Type by name or content
    std::string length;         // Content-Length of the whole file
  };
  void SetHeaderValues(HeaderValues values) { header_values_ = std::move(values); }
  const HeaderValues& header_values() const { return header_values_; }

 private:
  int fd_;
  bool has_content_ = false;
  std::string content_;
  HeaderValues header_values_;
};

class OpenFileCache {
 public:
  // At most this many files are held open; the oldest entry makes room for a new one.
  static constexpr std::size_t kCapacity = 128;
  // How long ago a file must have last changed to be kept.
  static constexpr std::chrono::seconds kSettleTime{1};

  // The descriptor kept for `path` when it was opened on the file that `info`, a fresh
  // stat of `path`, describes; otherwise null, and an outdated entry is dropped.
  std::shared_ptr<const FileDescriptor> Find(const std::string& path, const struct stat& info);


  // True when Remember would keep a file that `info` describes.
  static bool Keeps(const struct stat& info);
  // Keeps `file`, opened from `path` and described by `info` (its fstat), if it is a
  // regular file that changed at least kSettleTime ago.
  void Remember(const std::string& path, std::shared_ptr<const FileDescriptor> file,
                const struct stat& info);

  // Drops the entry for `path`, if any: the name no longer leads to a file.
  void Forget(const std::string& path);

  std::size_t size() const;

  // The instance the file responder uses.
  static OpenFileCache& Shared();

 private:
  struct Entry {
    std::shared_ptr<const FileDescriptor> file;
    dev_t device;
    ino_t inode;
    struct timespec changed;
    std::size_t slot;  // in slots_
  };
  using Map = std::unordered_map<std::string, Entry>;

  void EraseLocked(Map::iterator it);

  // Looked up by every static request on every thread; see PathLookups.
  mutable util::SlottedSharedMutex mutex_;
  Map entries_;
  // The names of the entries in the order of insertion, as a ring whose hand points at
  // the next slot to reuse; a null slot is free. The keys of the map's nodes stay put.
  std::array<const std::string*, kCapacity> slots_{};
  std::size_t hand_ = 0;
};

}  // namespace http
