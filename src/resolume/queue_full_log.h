#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace ovrel {

// The outgoing queue's spells without room, each logged once: when the queue fills, and when it takes a
// message again, with how long that took. Writers wait for room meanwhile and try again every few
// milliseconds; a line per try would flood the log.
class QueueFullLog {
 public:
  // After each try to queue: whether the queue had room.
  void note(bool had_room);

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> since_;
};

}  // namespace ovrel
