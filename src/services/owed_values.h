#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "resolume/subscriptions.h"

namespace ovrel {

// The newest value of a parameter that one copy of a Control could not be given because its parameter id
// was not known yet, kept until the copy gets it.
class OwedValues {
 public:
  // True when the copy did not owe a value of this parameter before (the first miss is worth a log line).
  bool owe(const ForwardKey& key, const boost::json::value& value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = owed_.insert_or_assign(key, value);
    return inserted;
  }

  void settle(const ForwardKey& key) {
    std::lock_guard lock(mutex_);
    if (!owed_.empty()) owed_.erase(key);
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return owed_.empty();
  }

  // What the Control's copies are owed, parameter by parameter: the value and the copies owed it.
  struct Owed {
    std::string parameter_path;
    boost::json::value value;
    std::vector<std::int64_t> effect_instance_ids;
  };
  std::vector<Owed> of_control(const std::string& control_id) {
    std::lock_guard lock(mutex_);
    std::vector<Owed> out;
    for (const auto& entry : owed_) {
      const ForwardKey& key = entry.first;
      if (key.control_id != control_id) continue;
      auto same = [&](const Owed& o) { return o.parameter_path == key.parameter_path; };
      auto it = std::find_if(out.begin(), out.end(), same);
      if (it == out.end()) {
        out.push_back({key.parameter_path, entry.second, {}});
        it = out.end() - 1;
      }
      it->effect_instance_ids.push_back(key.effect_instance_id);
    }
    return out;
  }

  // The copy left the Control: it is owed nothing any more.
  void forget_copy(const std::string& control_id, std::int64_t effect_instance_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(owed_, [&](const auto& entry) {
      return entry.first.control_id == control_id && entry.first.effect_instance_id == effect_instance_id;
    });
  }

  void forget_control(const std::string& control_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(owed_, [&](const auto& entry) { return entry.first.control_id == control_id; });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    owed_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<ForwardKey, boost::json::value> owed_;
};

}  // namespace ovrel
