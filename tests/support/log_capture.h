#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace ovrel::testing {

// A clock that tests set by hand; safe to read from any thread.
class ManualClock {
 public:
  explicit ManualClock(log::TimePoint start = log::TimePoint{}) : state_(std::make_shared<State>(start)) {}
  void set(log::TimePoint time);
  void set_unreadable();
  log::Clock clock() const;

 private:
  struct State {
    explicit State(log::TimePoint t) : time(t) {}
    std::mutex mutex;
    std::optional<log::TimePoint> time;
  };
  std::shared_ptr<State> state_;
};

// While alive, the process-wide logger writes to this capture only (no stderr, no file), under the given
// filter directives; the previous logger comes back afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::string_view directives = "trace", log::Clock clock = {});
  explicit LogCapture(log::LogFilter filter, log::Clock clock = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, without their line breaks.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_containing(std::string_view needle) const;
  bool contains(std::string_view needle) const { return !lines_containing(needle).empty(); }
  void clear();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
  log::LoggerHandle previous_;
};

}  // namespace ovrel::testing
