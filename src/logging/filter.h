#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrel::log {

// Ordered from least to most verbose, so "let through" is `event <= filter`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": always five characters.
std::string_view level_column(Level level) noexcept;

// An entered span as the filter sees it.
struct SpanRecord {
  std::string name;
  std::string target;
  Level level = Level::Debug;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line_prefix;  // "name{a=1 b=2}:" as lines show it
};

// The directives of OVREL_LOG: "level", "target", "target=level" and "target[span{field=value}]=level".
// A target directive matches every target that begins with it; the most specific matching directive
// decides, and an event that no directive matches is dropped.
class LogFilter {
 public:
  // Nothing is let through.
  LogFilter() = default;

  // Nothing when any directive does not parse.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter for the value of OVREL_LOG (nullptr when unset): "info" when unset, not UTF-8 or not
  // parseable; no directives when empty.
  static LogFilter from_env_value(const char* value);
  static LogFilter info() { return *parse("info"); }

  // The most verbose level any directive can let through; a cheap first check.
  Level max_level() const noexcept { return max_level_; }
  bool has_span_directives() const noexcept { return !dynamics_.empty(); }

  bool enabled(Level level, std::string_view target) const noexcept;
  bool enabled(Level level, std::string_view target, const std::vector<const SpanRecord*>& scope) const noexcept;
  // Whether a span with these name and fields is let through (and so shows in lines).
  bool span_enabled(const SpanRecord& span) const noexcept;

 private:
  struct FieldMatch {
    std::string name;
    std::optional<std::string> value;
  };
  struct Directive {
    std::optional<std::string> target;
    std::optional<std::string> span;
    std::vector<FieldMatch> fields;
    Level level = Level::Trace;
  };

  static std::optional<Directive> parse_directive(std::string_view text);
  static bool same_selector(const Directive& a, const Directive& b);
  static bool target_matches(const Directive& d, std::string_view target) noexcept;
  static bool span_matches(const Directive& d, const SpanRecord& span) noexcept;
  void add(Directive directive);

  std::vector<Directive> statics_;   // most specific first
  std::vector<Directive> dynamics_;  // most specific first
  Level max_level_ = Level::Off;
};

}  // namespace ovrel::log
