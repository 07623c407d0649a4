/*
 * Holds doubts keyed by target kind and id, each with the cache replacement count seen then; one
 * mutex guards every call.
 */
#include "services/unsettled_targets.h"

namespace ovrel {

void UnsettledTargets::mark(ControlTargetKind kind, std::int64_t id, std::uint64_t replacements) {
  std::lock_guard lock(mutex_);
  doubts_[{kind, id}] = replacements;
}

void UnsettledTargets::settle(ControlTargetKind kind, std::int64_t id) {
  std::lock_guard lock(mutex_);
  doubts_.erase({kind, id});
}

bool UnsettledTargets::is_unsettled(ControlTargetKind kind, std::int64_t id, std::uint64_t current_replacements) {
  std::lock_guard lock(mutex_);
  const auto it = doubts_.find({kind, id});
  if (it == doubts_.end()) return false;
  // Another count means the cache was replaced since, so the doubt lapses and is dropped here.
  if (it->second != current_replacements) {
    doubts_.erase(it);
    return false;
  }
  return true;
}

}  // namespace ovrel
