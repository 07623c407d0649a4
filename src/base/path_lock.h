#pragma once

#include <filesystem>
#include <string>

namespace ovrel {

// Holds a process-wide lock on one path while alive: writers of the same file take turns instead of
// mixing their temporary files. Blocks the calling thread, so take it only on the blocking pool or on
// plain threads.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string key_;
};

}  // namespace ovrel
