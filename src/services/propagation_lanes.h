#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

namespace ovrel {

// Keeps the updates of one parameter of one Control in order. One propagation at a time runs a lane;
// an update that arrives meanwhile waits as the lane's newest value (replacing an older waiting one), and
// the running propagation sends it next. So the copies always end on the newest value, and a burst
// faster than the wire costs one write per copy and round instead of one per update.
class PropagationLanes {
 public:
  struct Update {
    std::int64_t source_id = 0;
    boost::json::value value;
    // The copies (effect instance ids) this update is for; empty: every copy but the source. Such an update
    // only hands copies a value the others already have, so any other update covers it.
    std::vector<std::int64_t> only;
  };

  // True: the caller now runs the lane and calls `next` after each round until it says nothing waits.
  // False: the lane is running; the update waits there for its runner.
  bool enter(const std::string& key, Update& update) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = lanes_.try_emplace(key);
    if (inserted) return true;
    std::optional<Update>& waiting = it->second;
    if (!update.only.empty() && waiting) {
      if (waiting->only.empty()) return false;
      update.only.insert(update.only.end(), waiting->only.begin(), waiting->only.end());
    }
    waiting = std::move(update);
    return false;
  }

  // The update waiting now, if any; the lane stays open either way.
  std::optional<Update> take_waiting(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end() || !it->second) return std::nullopt;
    std::optional<Update> waiting = std::move(it->second);
    it->second.reset();
    return waiting;
  }

  // The update that arrived while the last round ran, or nothing (the lane is then closed).
  std::optional<Update> next(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return std::nullopt;
    if (!it->second) {
      lanes_.erase(it);
      return std::nullopt;
    }
    std::optional<Update> waiting = std::move(it->second);
    it->second.reset();
    return waiting;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::optional<Update>> lanes_;
};

}  // namespace ovrel
