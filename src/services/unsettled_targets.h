#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "models/control.h"

namespace ovrel {

// Targets whose cached effect list may no longer match Resolume: a removal's outcome is unknown and
// reading the target back failed. Positions computed from such a list could hit another effect, so no
// removal by position is made there until the cache has been replaced by a whole composition read.
class UnsettledTargets {
 public:
  // `replacements` is the cache's replacement count at the moment the doubt arose.
  void mark(ControlTargetKind kind, std::int64_t id, std::uint64_t replacements);
  void settle(ControlTargetKind kind, std::int64_t id);
  // True while the doubt stands, that is no whole composition has replaced the cache since.
  bool is_unsettled(ControlTargetKind kind, std::int64_t id, std::uint64_t current_replacements);

 private:
  std::mutex mutex_;
  std::map<std::pair<ControlTargetKind, std::int64_t>, std::uint64_t> doubts_;
};

}  // namespace ovrel
