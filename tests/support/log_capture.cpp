/*
 * Captures log output for tests. Constructing a LogCapture installs a logger with the given filter
 * and clock, with stderr off and a Collector as its sink. The destructor restores the logger that
 * was installed before. ManualClock shares its state with every clock it hands out, so set and
 * set_unreadable change what those clocks return later; an unreadable clock yields nullopt.
 */
#include "support/log_capture.h"

#include <stdexcept>

namespace ovrel::testing {

void ManualClock::set(log::TimePoint time) {
  std::lock_guard lock(state_->mutex);
  state_->time = time;
}

void ManualClock::set_unreadable() {
  std::lock_guard lock(state_->mutex);
  state_->time.reset();
}

log::Clock ManualClock::clock() const {
  return [state = state_]() -> std::optional<log::TimePoint> {
    std::lock_guard lock(state->mutex);
    return state->time;
  };
}

class LogCapture::Collector : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::string_view line = record.line;
    // Removes one trailing newline so captured lines compare equal to plain strings.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can go through it while logging continues.
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

namespace {
log::LogFilter parse_or_throw(std::string_view directives) {
  auto filter = log::LogFilter::parse(directives);
  // Throws std::invalid_argument when the directives cannot be parsed.
  if (!filter) throw std::invalid_argument("LogCapture: bad filter directives");
  return std::move(*filter);
}
}  // namespace

LogCapture::LogCapture(std::string_view directives, log::Clock clock)
    : LogCapture(parse_or_throw(directives), std::move(clock)) {}

LogCapture::LogCapture(log::LogFilter filter, log::Clock clock) : collector_(std::make_shared<Collector>()) {
  log::LoggerSetup setup;
  setup.filter = std::move(filter);
  setup.clock = std::move(clock);
  setup.to_stderr = false;
  setup.sink = collector_;
  // The previous logger is kept so the destructor can put it back.
  previous_ = log::install_logger(std::move(setup));
}

LogCapture::~LogCapture() { log::restore_logger(previous_); }

std::vector<std::string> LogCapture::lines() const { return collector_->lines(); }

std::vector<std::string> LogCapture::lines_containing(std::string_view needle) const {
  std::vector<std::string> found;
  for (auto& line : collector_->lines()) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

void LogCapture::clear() { collector_->clear(); }

}  // namespace ovrel::testing
