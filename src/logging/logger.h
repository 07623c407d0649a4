#pragma once

// The structured logger. A call names a level, a target (the module path of the code that logs), a fixed
// message and named fields:
//
//   OVREL_LOG_WARN("ovrel::persistence", "persistence: corrupt config.json, using defaults",
//                  ("error", err), ("path", config_path));
//
// The level and target are checked before any field expression is evaluated, so a call that the filter
// drops costs no formatting and no allocation. Field values: texts as they are, `AppError` as its display
// text, paths through `display_path`, numbers and bools as fmt writes them. In every value and in the
// message, URL credentials are masked and control characters and bytes that are not UTF-8 escaped, so
// one call is one line and no password reaches the log. Cut received text with `truncate_utf8` first.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/app_error.h"
#include "base/paths.h"
#include "logging/filter.h"
#include "logging/log_time.h"
#include "logging/text.h"

namespace ovrel::log {

class DailyFileWriter;

// Nothing when the clock cannot be read.
using Clock = std::function<std::optional<TimePoint>()>;

// One formatted line as an output receives it.
struct Record {
  Level level;
  std::string_view target;
  std::string_view line;  // ends with its line break
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the logging thread; must not log.
  virtual void write(const Record& record) = 0;
};

// What the process-wide logger is made of.
struct LoggerSetup {
  LogFilter filter;
  Clock clock;  // the system clock when empty
  bool to_stderr = true;
  std::shared_ptr<DailyFileWriter> file;
  std::shared_ptr<Sink> sink;
};

// An installed logger. Installed loggers are never freed, so a thread that is still using one while
// another is installed stays safe.
using LoggerHandle = const LoggerSetup*;

// Makes `setup` the process-wide logger and returns the one it replaces (nullptr: none).
LoggerHandle install_logger(LoggerSetup setup);
void restore_logger(LoggerHandle previous);

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
LoggerHandle current_logger();

template <class T>
void append_value(fmt::memory_buffer& out, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    out.append(std::string_view(value ? "true" : "false"));
  } else if constexpr (std::is_same_v<D, AppError>) {
    append_field_text(out, value.display());
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    append_field_text(out, display_path(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_field_text(out, std::string_view(value));
  } else if constexpr (std::is_arithmetic_v<D>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{}", value);
    append_field_text(out, std::string_view(text.data(), text.size()));
  }
}
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed) &&
         detail::enabled_slow(level, target);
}

// One log line being built; the macros below make it only when the filter lets the event through.
class Event {
 public:
  Event(Level level, std::string_view target, std::string_view message);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  template <class T>
  Event& field(std::string_view name, const T& value) {
    buffer_.push_back(' ');
    buffer_.append(name);
    buffer_.push_back('=');
    detail::append_value(buffer_, value);
    return *this;
  }
  void emit();

 private:
  LoggerHandle logger_;
  Level level_;
  std::string_view target_;
  std::optional<TimePoint> time_;
  fmt::memory_buffer buffer_;
};

// A named context whose name and fields prefix the lines logged while it is entered on the thread.
// Entering is per thread: in a coroutine, enter around synchronous stretches only, never across co_await.
class Span {
 public:
  Span() = default;  // a span the filter dropped: entering it does nothing
  Span(Level level, std::string_view target, std::string_view name);

  template <class T>
  Span& field(std::string_view name, const T& value) {
    if (record_) {
      fmt::memory_buffer text;
      detail::append_value(text, value);
      record_->fields.emplace_back(std::string(name), std::string(text.data(), text.size()));
    }
    return *this;
  }
  // Decides, now that the fields are known, whether the filter lets the span through.
  Span finish();
  bool enabled() const { return record_ != nullptr; }

  class [[nodiscard]] Entered {
   public:
    Entered(Entered&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(bool active) : active_(active) {}
    bool active_;
  };
  Entered enter() const;

 private:
  std::unique_ptr<SpanRecord> record_;
};

// The file output's guard: ending it writes what is still queued (within a bounded time) and stops the
// writer thread.
class LogGuard {
 public:
  static constexpr std::chrono::milliseconds kDrainTimeout{5000};

  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<DailyFileWriter> writer) : writer_(std::move(writer)) {}
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

  // True when every queued line was written.
  bool shutdown(std::chrono::milliseconds timeout = kDrainTimeout);
  DailyFileWriter* writer() const { return writer_.get(); }

 private:
  std::shared_ptr<DailyFileWriter> writer_;
};

struct LoggingOptions {
  Clock clock;                            // the system clock when empty
  std::optional<std::string> directives;  // in place of OVREL_LOG, when given
  bool to_stderr = true;
};

// Creates the logs folder, opens today's file, starts the writer and installs the logger with the
// filter from OVREL_LOG (read once, here).
Result<LogGuard> init_logging(const std::filesystem::path& logs_dir, LoggingOptions options = {});

// init_logging for the program's start: on failure writes "Failed to initialise logging: {}" to standard
// error and installs nothing, and the run goes on without logs.
std::optional<LogGuard> init_logging_or_report(const Result<std::filesystem::path>& logs_dir,
                                               LoggingOptions options = {});

// Logs the INFO banner that opens a run, with a fresh session id; returns the id.
std::string log_session_banner();

// Waits until the lines queued so far for the file are written, at most `timeout`.
bool flush_logging(std::chrono::milliseconds timeout);

}  // namespace ovrel::log

#define OVREL_LOG_EXPAND1_(...) __VA_ARGS__
#define OVREL_LOG_EXPAND2_(...) OVREL_LOG_EXPAND1_(OVREL_LOG_EXPAND1_(OVREL_LOG_EXPAND1_(OVREL_LOG_EXPAND1_(__VA_ARGS__))))
#define OVREL_LOG_EXPAND3_(...) OVREL_LOG_EXPAND2_(OVREL_LOG_EXPAND2_(OVREL_LOG_EXPAND2_(OVREL_LOG_EXPAND2_(__VA_ARGS__))))
#define OVREL_LOG_EXPAND_(...) OVREL_LOG_EXPAND3_(OVREL_LOG_EXPAND3_(OVREL_LOG_EXPAND3_(OVREL_LOG_EXPAND3_(__VA_ARGS__))))
#define OVREL_LOG_PARENS_ ()
#define OVREL_LOG_FIELDS_(...) __VA_OPT__(OVREL_LOG_EXPAND_(OVREL_LOG_FIELDS_HELPER_(__VA_ARGS__)))
#define OVREL_LOG_FIELDS_HELPER_(pair, ...) .field pair __VA_OPT__(OVREL_LOG_FIELDS_AGAIN_ OVREL_LOG_PARENS_(__VA_ARGS__))
#define OVREL_LOG_FIELDS_AGAIN_() OVREL_LOG_FIELDS_HELPER_

// Each field is a parenthesised ("name", value) pair.
#define OVREL_LOG(level, target, message, ...)                                               \
  do {                                                                                       \
    if (::ovrel::log::enabled(level, target)) {                                              \
      ::ovrel::log::Event(level, target, message) OVREL_LOG_FIELDS_(__VA_ARGS__).emit();     \
    }                                                                                        \
  } while (false)

#define OVREL_LOG_ERROR(target, message, ...) OVREL_LOG(::ovrel::log::Level::Error, target, message, __VA_ARGS__)
#define OVREL_LOG_WARN(target, message, ...) OVREL_LOG(::ovrel::log::Level::Warn, target, message, __VA_ARGS__)
#define OVREL_LOG_INFO(target, message, ...) OVREL_LOG(::ovrel::log::Level::Info, target, message, __VA_ARGS__)
#define OVREL_LOG_DEBUG(target, message, ...) OVREL_LOG(::ovrel::log::Level::Debug, target, message, __VA_ARGS__)
#define OVREL_LOG_TRACE(target, message, ...) OVREL_LOG(::ovrel::log::Level::Trace, target, message, __VA_ARGS__)

// auto span = OVREL_SPAN(Level::Debug, "ovrel::services::parameter_service", "propagate_parameter",
//                        ("control_id", id));
// auto entered = span.enter();
#define OVREL_SPAN(level, target, name, ...)                                                                  \
  (static_cast<std::uint8_t>(level) <= ::ovrel::log::detail::g_max_level.load(std::memory_order_relaxed)    \
       ? ::ovrel::log::Span(level, target, name) OVREL_LOG_FIELDS_(__VA_ARGS__).finish()                     \
       : ::ovrel::log::Span())
