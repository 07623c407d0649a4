/*
 * An EventSink for tests that keeps emitted events in order under a mutex, so emitting threads and
 * the test can share it; events() copies them, take() hands them over and clears them, and
 * set_failing makes emit report an error instead.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/app_handle.h"

namespace ovrel::testing {

// Records every emitted event; can be told to fail, as a host without windows would.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    // A failing sink records nothing, so a failed emit leaves no trace in events().
    if (fail_) return AppError::internal("delivery failed");
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }

  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  mutable std::mutex mutex_;
  bool fail_ = false;
  std::vector<Event> events_;
};

}  // namespace ovrel::testing
