#pragma once
// Remembers, for a while, what stat(2) said about the paths served most recently: the
// entry's metadata, or the error of a path that leads nowhere. A route that trusts such
// a result for a few seconds serves a known file, or declines a known missing one,
// without looking at the file system; a change to the file shows once its result has
// run out.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/slotted_shared_mutex.hpp"

namespace http {

class PathLookups {
 public:
  // At most this many paths are remembered; the oldest entry makes room for a new one.
  static constexpr std::size_t kCapacity = 1024;

  using Clock = std::chrono::steady_clock;

  struct Result {
    int error = 0;          // errno of the failed stat, or 0
    struct stat info {};    // when error is 0
  };

  // The result for `path` remembered less than `valid` ago, or nullopt.
  std::optional<Result> Find(const std::string& path, Clock::duration valid,
                             Clock::time_point now = Clock::now());
  void Remember(const std::string& path, const Result& result, Clock::time_point now = Clock::now());
  std::size_t size() const;

  // The instance the file responder uses.
  static PathLookups& Shared();

 private:
  struct Entry {
    Result result;
    Clock::time_point when;
    std::size_t slot;  // in slots_
  };
  using Map = std::unordered_map<std::string, Entry>;

  // Every static request looks up here, on every thread: readers must not write a
  // shared lock word.
  mutable util::SlottedSharedMutex mutex_;
  Map entries_;
  // The names of the entries in the order of insertion, as a ring whose hand points at
  // the next slot to reuse; a null slot is free. The keys of the map's nodes stay put.
  std::array<const std::string*, kCapacity> slots_{};
  std::size_t hand_ = 0;
};

}  // namespace http
