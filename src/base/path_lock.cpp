/*
 * Makes writers of one path in this process take turns through a shared registry keyed by the
 * normalized absolute path, guarded by one mutex and condition variable. The constructor counts
 * itself as waiting, sleeps until the entry is not held, then holds it; the destructor releases
 * it, erases the entry when nobody waits, and wakes all waiters.
 */
#include "base/path_lock.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace ovrel {
namespace {

struct Entry {
  bool held = false;
  std::size_t waiting = 0;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable released;
  std::unordered_map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry* instance = new Registry;  // never destroyed: writers may outlive static teardown
  return *instance;
}

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // When absolute fails the path is used as given, so two spellings of one file may then get
  // different keys.
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

PathLock::PathLock(const std::filesystem::path& path) : key_(key_of(path)) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  Entry& entry = r.entries[key_];
  ++entry.waiting;
  r.released.wait(lock, [&entry] { return !entry.held; });
  --entry.waiting;
  entry.held = true;
}

PathLock::~PathLock() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(key_);
    it->second.held = false;
    // Waiters hold a reference into the map, so the entry is erased only when its waiting count is
    // zero.
    if (it->second.waiting == 0) r.entries.erase(it);
  }
  r.released.notify_all();
}

}  // namespace ovrel
