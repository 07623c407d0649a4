/*
 * Turns each try to queue into at most one log line per change of state: a warning when a spell
 * without room starts, and an info line with its length when it ends.
 */
#include "resolume/queue_full_log.h"

#include <string_view>

#include "logging/logger.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::connection";

}  // namespace

void QueueFullLog::note(bool had_room) {
  std::chrono::steady_clock::duration lasted{};
  {
    std::lock_guard lock(mutex_);
    // A report matching the current state returns here, so repeated tries log nothing.
    if (since_.has_value() != had_room) return;
    const auto now = std::chrono::steady_clock::now();
    if (!had_room) {
      since_ = now;
    } else {
      lasted = now - *since_;
      since_.reset();
    }
  }
  if (!had_room) {
    OVREL_LOG_WARN(kTarget, "ws: outgoing queue full, writes wait for room");
  } else {
    OVREL_LOG_INFO(kTarget, "ws: outgoing queue has room again",
                   ("lasted_ms", std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count()));
  }
}

}  // namespace ovrel
