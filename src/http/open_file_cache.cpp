/*
 * Finds, stores and drops open descriptors under one reader-writer lock. A hit takes only the
 * shared lock; a changed file's entry is removed under the exclusive one, after which the caller
 * can open the path anew and pass it to Remember. An entry lives both in the map and in the ring
 * slot whose index it carries, and the two must change together. Displaced descriptors move to a
 * local declared before the lock, so that a last reference's close(2) runs once the mutex is free.
 */
#include "http/open_file_cache.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <utility>

namespace http {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

void FileDescriptor::LoadContent(const struct stat& info) {
  if (fd_ < 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kContentLimit) {
    return;
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  std::string bytes(size, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so the loop goes on from what it has. Zero means the file
  // shrank since its fstat, and nothing is kept. An empty file skips the loop and still counts as
  // held, with empty content.
  while (got < size) {
    ssize_t n = ::pread(fd_, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  content_ = std::move(bytes);
  has_content_ = true;
}

namespace {

bool SameFile(const struct stat& info, dev_t device, ino_t inode, const struct timespec& changed) {
  return info.st_dev == device && info.st_ino == inode &&
         info.st_ctim.tv_sec == changed.tv_sec && info.st_ctim.tv_nsec == changed.tv_nsec;
}

bool ChangedLongAgo(const struct timespec& changed) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond difference may be negative and corrects the whole seconds: from 10.9 s to 12.1
  // s is 2 s - 0.8 s = 1.2 s, long enough. A change time in the future gives a negative age and so
  // counts as recent.
  const auto since = std::chrono::seconds(now.tv_sec - changed.tv_sec) +
                     std::chrono::nanoseconds(now.tv_nsec - changed.tv_nsec);
  return since >= OpenFileCache::kSettleTime;
}

}  // namespace

std::shared_ptr<const FileDescriptor> OpenFileCache::Find(const std::string& path,
                                                          const struct stat& info) {
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    const Entry& entry = it->second;
    if (SameFile(info, entry.device, entry.inode, entry.changed)) return entry.file;
  }
  // Outdated: dropped, unless another thread replaced it meanwhile.
  std::shared_ptr<const FileDescriptor> outdated;  // closed after the lock is released
  // The shared lock cannot be upgraded, so the entry may have been replaced or erased in between;
  // the search and the comparison are repeated from scratch.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  const Entry& entry = it->second;
  if (SameFile(info, entry.device, entry.inode, entry.changed)) return entry.file;
  outdated = std::move(it->second.file);
  EraseLocked(it);
  return nullptr;
}

bool OpenFileCache::Keeps(const struct stat& info) {
  return S_ISREG(info.st_mode) && ChangedLongAgo(info.st_ctim);
}

void OpenFileCache::Remember(const std::string& path, std::shared_ptr<const FileDescriptor> file,
                             const struct stat& info) {
  if (!file || file->get() < 0 || !Keeps(info)) return;
  std::shared_ptr<const FileDescriptor> replaced;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    // A path already present keeps its slot, so refreshing it does not make it younger in the
    // ring.
    replaced = std::exchange(it->second.file, std::move(file));
    it->second.device = info.st_dev;
    it->second.inode = info.st_ino;
    it->second.changed = info.st_ctim;
    return;
  }
  // With 128 slots filled in turn, the 129th new path comes back to slot 0 and evicts the first.
  if (const std::string* oldest = slots_[hand_]) {
    auto it = entries_.find(*oldest);
    replaced = std::move(it->second.file);
    EraseLocked(it);
  }
  auto it =
      entries_.emplace(path, Entry{std::move(file), info.st_dev, info.st_ino, info.st_ctim, hand_})
          .first;
  slots_[hand_] = &it->first;
  hand_ = (hand_ + 1) % kCapacity;
}

void OpenFileCache::Forget(const std::string& path) {
  std::shared_ptr<const FileDescriptor> forgotten;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    forgotten = std::move(it->second.file);
    EraseLocked(it);
  }
}

std::size_t OpenFileCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

OpenFileCache& OpenFileCache::Shared() {
  static OpenFileCache cache;
  return cache;
}

void OpenFileCache::EraseLocked(Map::iterator it) {
  // The slot points at the key inside the map node, so it is cleared before the node goes. The
  // caller holds the exclusive lock.
  slots_[it->second.slot] = nullptr;
  entries_.erase(it);
}

}  // namespace http
