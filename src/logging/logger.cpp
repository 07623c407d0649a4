/*
 * Keeps the process-wide logger and turns calls into lines. install_logger keeps every setup alive
 * and publishes it through an atomic pointer plus a level cap. The macros test the cap and
 * enabled_slow asks the filter; an Event then builds the line, and emit sends it to standard
 * error, the file writer and the sink. Entered spans sit on a per-thread stack that both the
 * filter and each line's prefix read.
 */
#include "logging/logger.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/uuid.h"
#include "logging/file_writer.h"

namespace ovrel::log {
namespace detail {

// This starts at Off so every check fails before any install. It is only a bound: the answer comes
// from the filter that enabled_slow loads.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};

namespace {

std::atomic<LoggerHandle> g_logger{nullptr};

// Spans are stored outermost first. The records belong to the Span objects, which must outlive
// their Entered.
std::vector<const SpanRecord*>& span_scope() {
  thread_local std::vector<const SpanRecord*> scope;
  return scope;
}

}  // namespace

bool enabled_slow(Level level, std::string_view target) noexcept {
  // The acquire load pairs with the release store in set_logger, so a newly installed setup's
  // filter is seen whole.
  LoggerHandle logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return false;
  if (logger->filter.has_span_directives()) return logger->filter.enabled(level, target, span_scope());
  return logger->filter.enabled(level, target);
}

LoggerHandle current_logger() { return g_logger.load(std::memory_order_acquire); }

}  // namespace detail

namespace {

std::optional<TimePoint> read_system_clock() { return std::chrono::system_clock::now(); }

void set_logger(LoggerHandle logger) {
  detail::g_logger.store(logger, std::memory_order_release);
  auto max = logger ? logger->filter.max_level() : Level::Off;
  detail::g_max_level.store(static_cast<std::uint8_t>(max), std::memory_order_relaxed);
}

}  // namespace

LoggerHandle install_logger(LoggerSetup setup) {
  static std::mutex mutex;
  // Setups are never erased, so a handle another thread still holds stays valid after later
  // installs.
  static std::deque<std::unique_ptr<LoggerSetup>> installed;
  if (!setup.clock) setup.clock = read_system_clock;
  std::lock_guard lock(mutex);
  installed.push_back(std::make_unique<LoggerSetup>(std::move(setup)));
  LoggerHandle previous = detail::current_logger();
  set_logger(installed.back().get());
  return previous;
}

void restore_logger(LoggerHandle previous) { set_logger(previous); }

Event::Event(Level level, std::string_view target, std::string_view message)
    : logger_(detail::current_logger()), level_(level), target_(target) {
  // The logger is read once, so the whole line goes to one setup. With none installed, the Event
  // stays empty and emit does nothing.
  if (logger_ == nullptr) return;
  time_ = logger_->clock();
  append_log_time(buffer_, time_);
  buffer_.push_back(' ');
  buffer_.append(level_column(level));
  buffer_.push_back(' ');
  // A WARN line inside spans outer and req{id=7} from ovrel::net reads: the time, then "  WARN
  // outer:req{id=7}: ovrel::net: ", then the message.
  const auto& scope = detail::span_scope();
  if (!scope.empty()) {
    for (const SpanRecord* span : scope) buffer_.append(span->line_prefix);
    buffer_.push_back(' ');
  }
  buffer_.append(target);
  buffer_.append(std::string_view(": "));
  // Messages are built from data too (an error's text, a URL): the same masking as a field's value.
  append_field_text(buffer_, message);
}

void Event::emit() {
  if (logger_ == nullptr) return;
  buffer_.push_back('\n');
  std::string_view line(buffer_.data(), buffer_.size());
  // One fwrite per line: stdio's lock on stderr keeps lines of different threads whole.
  if (logger_->to_stderr) std::fwrite(line.data(), 1, line.size(), stderr);
  // A line whose time is unknown goes to the writer's current file.
  if (logger_->file) logger_->file->push(line, time_ ? std::optional(utc_day(*time_)) : std::nullopt);
  if (logger_->sink) logger_->sink->write(Record{level_, target_, line});
}

Span::Span(Level level, std::string_view target, std::string_view name)
    : record_(std::make_unique<SpanRecord>()) {
  record_->name = std::string(name);
  record_->target = std::string(target);
  record_->level = level;
}

Span Span::finish() {
  LoggerHandle logger = detail::current_logger();
  // This gives an empty Span, which enter ignores, when no logger is installed or the filter
  // refuses. Otherwise the record moves into the result.
  if (!record_ || logger == nullptr || !logger->filter.span_enabled(*record_)) return Span();
  std::string prefix = record_->name;
  if (!record_->fields.empty()) {
    prefix.push_back('{');
    for (std::size_t i = 0; i < record_->fields.size(); ++i) {
      if (i > 0) prefix.push_back(' ');
      prefix += record_->fields[i].first;
      prefix.push_back('=');
      prefix += record_->fields[i].second;
    }
    prefix.push_back('}');
  }
  prefix.push_back(':');
  record_->line_prefix = std::move(prefix);
  return std::move(*this);
}

Span::Entered Span::enter() const {
  if (!record_) return Entered(false);
  // ~Entered pops the last record pushed, so Entered values must end in reverse order of entering,
  // on the thread that entered them.
  detail::span_scope().push_back(record_.get());
  return Entered(true);
}

Span::Entered::~Entered() {
  if (active_) detail::span_scope().pop_back();
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    shutdown();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() { shutdown(); }

bool LogGuard::shutdown(std::chrono::milliseconds timeout) {
  if (!writer_) return true;
  bool drained = writer_->shutdown(timeout);
  // The writer is reset after the first call, so later calls and the destructor return true at
  // once.
  writer_.reset();
  return drained;
}

Result<LogGuard> init_logging(const std::filesystem::path& logs_dir, LoggingOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  if (ec) return AppError::io("failed to create logs dir: " + AppError::io(ec).message());

  Clock clock = options.clock ? std::move(options.clock) : Clock(read_system_clock);
  // A clock that gives nothing still needs a day for the file name, so the system clock picks it.
  auto now = clock().value_or(std::chrono::system_clock::now());
  auto writer = DailyFileWriter::start(logs_dir, utc_day(now));
  if (!writer) return std::move(writer).error();

  LoggerSetup setup;
  setup.filter = options.directives ? LogFilter::from_env_value(options.directives->c_str())
                                    : LogFilter::from_env_value(std::getenv("OVREL_LOG"));
  setup.clock = std::move(clock);
  setup.to_stderr = options.to_stderr;
  setup.file = *writer;
  install_logger(std::move(setup));
  return LogGuard(std::move(*writer));
}

std::optional<LogGuard> init_logging_or_report(const Result<std::filesystem::path>& logs_dir,
                                               LoggingOptions options) {
  auto guard = logs_dir ? init_logging(*logs_dir, std::move(options)) : Result<LogGuard>(logs_dir.error());
  if (!guard) {
    auto message = fmt::format("Failed to initialise logging: {}\n", guard.error().display());
    std::fwrite(message.data(), 1, message.size(), stderr);
    return std::nullopt;
  }
  return std::move(*guard);
}

std::string log_session_banner() {
  // The id is made and returned whether or not the banner is logged.
  std::string session_id = new_uuid_v4();
  LoggerHandle logger = detail::current_logger();
  if (!enabled(Level::Info, "ovrel::session") || logger == nullptr) return session_id;
  auto started = logger->clock().value_or(std::chrono::system_clock::now());
  std::string message = fmt::format("=== SESSION {} started at {} ===", session_id, format_rfc3339(started));
  Event(Level::Info, "ovrel::session", message).field("session_id", session_id).emit();
  return session_id;
}

bool flush_logging(std::chrono::milliseconds timeout) {
  LoggerHandle logger = detail::current_logger();
  if (logger == nullptr || !logger->file) return true;
  return logger->file->flush(timeout);
}

}  // namespace ovrel::log
