#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "resolume/echo_ledger.h"

namespace ovrel {

// Keeps the updates of one parameter of one Control in order. One propagation at a time runs a lane;
// a value that arrives meanwhile waits as the lane's newest value (replacing an older waiting one), and
// the running propagation sends it next. So the copies always end on the newest value, and a burst
// faster than the wire costs one write per copy and round instead of one per update. Triggers carry no
// value and none stands for another: each one waits its turn.
class PropagationLanes {
 public:
  struct Update {
    std::int64_t source_id = 0;
    boost::json::value value;  // null: a trigger
    // The copies (effect instance ids) this update is for; empty: every copy but the source. Such an update
    // only hands copies a value the others already have, so any other update covers it.
    std::vector<std::int64_t> only;
    // The source is written too: the program's older value landed over the user's change there.
    bool write_source = false;
  };

  // True: the caller now runs the lane and calls `next` after each round until it says nothing waits.
  // False: the lane is running; the update waits there for its runner.
  bool enter(const std::string& key, Update& update) {
    std::lock_guard lock(mutex_);
    if (update.only.empty() && update.source_id != 0 && !update.value.is_null()) latest_[key] = update.value;
    return enter_locked(key, update);
  }

  // True when the lane had a value of the user's and `held` is another.
  bool lacks_latest(const std::string& key, const boost::json::value& held) {
    std::lock_guard lock(mutex_);
    const auto latest = latest_.find(key);
    return latest != latest_.end() && !same_parameter_value(latest->second, held);
  }

  // The copy `copy` (an effect instance id) holds `held`: unless that is the user's newest value of the
  // lane, the copy alone is given it, as an update that any update to every copy covers. True: the caller
  // now runs the lane with `update`, as after `enter`. False: nothing to give, or the lane gives it next.
  bool reconcile(const std::string& key, std::int64_t copy, const boost::json::value& held, Update& update) {
    std::lock_guard lock(mutex_);
    const auto latest = latest_.find(key);
    if (latest == latest_.end() || same_parameter_value(latest->second, held)) return false;
    update = Update{0, latest->second, {copy}, false};
    return enter_locked(key, update);
  }

  // The copy with parameter id `copy` needs the user's newest value of the lane back. True: the caller
  // now runs the lane with `update`, as after `enter`. False: the lane is running and writes the copy
  // next (or the user's newest value came from that copy after the program's write landed, and it holds
  // it already), or the lane never had a value of the user's.
  bool restore(const std::string& key, std::int64_t copy, Update& update) {
    std::lock_guard lock(mutex_);
    const auto latest = latest_.find(key);
    if (latest == latest_.end() || latest->second.is_null()) return false;
    auto [it, inserted] = lanes_.try_emplace(key);
    std::optional<Update>& waiting = it->second.newest;
    if (!inserted && waiting && waiting->only.empty()) {
      // Waiting since before the program's write landed: it goes to every copy, and to the source too.
      if (waiting->source_id == copy) waiting->write_source = true;
      return false;
    }
    Update restoring{copy, latest->second, {}, true};
    if (inserted) {
      update = std::move(restoring);
      return true;
    }
    waiting = std::move(restoring);
    return false;
  }

  // The value waiting now, if any; the lane stays open either way.
  std::optional<Update> take_waiting(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end() || !it->second.newest) return std::nullopt;
    return std::exchange(it->second.newest, std::nullopt);
  }

  // The update that arrived while the last round ran (the oldest trigger first), or nothing (the lane is
  // then closed).
  std::optional<Update> next(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return std::nullopt;
    Lane& lane = it->second;
    if (!lane.triggers.empty()) {
      Update trigger = std::move(lane.triggers.front());
      lane.triggers.pop_front();
      return trigger;
    }
    if (!lane.newest) {
      lanes_.erase(it);
      return std::nullopt;
    }
    return std::exchange(lane.newest, std::nullopt);
  }

  // True when no lane is open.
  bool idle() {
    std::lock_guard lock(mutex_);
    return lanes_.empty();
  }

 private:
  // The lane's part of `enter`, once its newest value of the user's is noted.
  bool enter_locked(const std::string& key, Update& update) {
    auto [it, inserted] = lanes_.try_emplace(key);
    if (inserted) return true;
    Lane& lane = it->second;
    if (update.value.is_null()) {
      lane.triggers.push_back(std::move(update));
      return false;
    }
    std::optional<Update>& waiting = lane.newest;
    if (!update.only.empty() && waiting) {
      if (waiting->only.empty()) return false;
      update.only.insert(update.only.end(), waiting->only.begin(), waiting->only.end());
    }
    waiting = std::move(update);
    return false;
  }

  struct Lane {
    std::optional<Update> newest;
    // A list, not a deque: a lane opens and closes with every change, and an empty deque allocates.
    std::list<Update> triggers;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
  // The user's newest value of each lane, kept when the lane closes: what a restored copy is given.
  std::unordered_map<std::string, boost::json::value> latest_;
};

}  // namespace ovrel
