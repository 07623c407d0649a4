#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ovrel {

// Which parameter ids a lane's rounds go to, kept for as long as neither the Control list nor the map
// from copies to parameter ids has been written: until then a round need not read the Control and look
// each copy up again. The write counts are taken under the read locks the plan was made under.
class FanoutPlans {
 public:
  struct Plan {
    std::uint64_t controls_writes = 0;
    std::uint64_t forward_writes = 0;
    std::vector<std::int64_t> ids;      // in target order
    std::vector<std::int64_t> effects;  // the copy of each id
  };

  // The lane's plan, when it was made at these write counts. Shared, not copied: a plan never changes,
  // and one that is replaced stays whole for the round still using it.
  std::shared_ptr<const Plan> find(const std::string& lane, std::uint64_t controls_writes,
                                   std::uint64_t forward_writes) {
    std::lock_guard lock(mutex_);
    const auto it = plans_.find(lane);
    if (it == plans_.end()) return nullptr;
    const Plan& plan = *it->second;
    if (plan.controls_writes != controls_writes || plan.forward_writes != forward_writes) return nullptr;
    return it->second;
  }

  // Counts only grow: a plan made at other counts than the kept ones means those are stale, and they go.
  void keep(const std::string& lane, Plan plan) {
    std::lock_guard lock(mutex_);
    if (!plans_.empty()) {
      const Plan& any = *plans_.begin()->second;
      if (any.controls_writes != plan.controls_writes || any.forward_writes != plan.forward_writes) plans_.clear();
    }
    plans_.insert_or_assign(lane, std::make_shared<const Plan>(std::move(plan)));
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return plans_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Plan>> plans_;
};

}  // namespace ovrel
