/*
 * Turns OVREL_LOG text into a LogFilter and answers whether an event or span passes. parse splits
 * the text on top-level commas and parse_directive reads each piece. add then files each piece as
 * static (target only) or dynamic (naming a span or fields), keeps both lists most specific first
 * and recomputes max_level_. Every query checks max_level_ first and then walks those lists.
 */
#include "logging/filter.h"

#include <algorithm>
#include <tuple>

namespace ovrel::log {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

// Names match in any letter case. A single digit is cast straight to Level, so "4" is Debug, while
// "6" or "warning" is no level.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [name, level] : kNames) {
    if (equals_ignore_case(text, name)) return level;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  return std::nullopt;
}

bool is_target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || u >= 0x80;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text: a two-byte lead at size-2 passes, and
    // at size-1 it fails.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // This is the smallest code point each length may carry, so overlong forms fail: C0 80 decodes
    // to 0, which is below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Splits on commas that are not inside a span's brackets.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The pass at i == size closes the last piece, and empty pieces are dropped, so "info,,warn,"
    // gives two pieces. An unclosed '[' keeps every later comma inside one piece.
    if (i == text.size() || (text[i] == ',' && depth == 0)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '[') {
      ++depth;
    } else if (text[i] == ']' && depth > 0) {
      --depth;
    }
  }
  return pieces;
}

std::string_view unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string_view level_column(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

std::optional<LogFilter::Directive> LogFilter::parse_directive(std::string_view text) {
  Directive d;
  // A whole-text level is tried first and yields a directive without target that matches
  // everything, so a bare "debug" or "3" never names a target.
  if (auto level = parse_level(text)) {
    d.level = *level;
    return d;
  }

  std::size_t i = 0;
  while (i < text.size() && is_target_char(text[i])) ++i;
  if (i > 0) d.target = std::string(text.substr(0, i));

  bool has_span_part = false;
  if (i < text.size() && text[i] == '[') {
    // The span part ends at the first ']'. The name runs to the first '{', and a field list must
    // end at the last byte: "[req{id=7,user}]" gives span req, a field id that must equal 7, and a
    // field user that need only be present.
    std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(i + 1, close - i - 1);
    i = close + 1;
    has_span_part = true;
    std::size_t brace = inside.find('{');
    std::string_view name = inside.substr(0, brace);
    if (name.find('}') != std::string_view::npos) return std::nullopt;
    if (!name.empty()) d.span = std::string(name);
    if (brace != std::string_view::npos) {
      if (inside.back() != '}') return std::nullopt;
      std::string_view fields = inside.substr(brace + 1, inside.size() - brace - 2);
      for (std::string_view field : split_directives(fields)) {
        std::size_t eq = field.find('=');
        FieldMatch match{std::string(field.substr(0, eq)), std::nullopt};
        if (match.name.empty()) return std::nullopt;
        if (eq != std::string_view::npos) match.value = std::string(unquote(field.substr(eq + 1)));
        d.fields.push_back(std::move(match));
      }
    }
  }
  if (!d.target && !has_span_part) return std::nullopt;

  // Only '=' and a level may follow the selector, and no level keeps the default Trace. So
  // "ovrel::net" and "ovrel::net=" let everything through for that target, while "ovrel::net=7"
  // fails the whole parse.
  if (i < text.size()) {
    if (text[i] != '=') return std::nullopt;
    std::string_view level_text = text.substr(i + 1);
    if (level_text.empty()) {
      d.level = Level::Trace;
    } else {
      auto level = parse_level(level_text);
      if (!level) return std::nullopt;
      d.level = *level;
    }
  }
  return d;
}

bool LogFilter::same_selector(const Directive& a, const Directive& b) {
  // Fields compare in order, so [s{a,b}] and [s{b,a}] are two selectors and neither replaces the
  // other.
  if (a.target != b.target || a.span != b.span || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) return false;
  }
  return true;
}

void LogFilter::add(Directive directive) {
  bool dynamic = directive.span.has_value() || !directive.fields.empty();
  auto& list = dynamic ? dynamics_ : statics_;
  // A later directive for the same selector replaces the earlier one.
  auto same = std::find_if(list.begin(), list.end(), [&](const Directive& d) { return same_selector(d, directive); });
  if (same != list.end()) {
    *same = std::move(directive);
  } else {
    list.push_back(std::move(directive));
  }
  // The largest key comes first: span-naming directives, then longer targets, then more fields,
  // with no target ranking at -1. For example, "warn,ovrel=info,ovrel::net=debug" orders statics_
  // as ovrel::net (10), ovrel (5), warn, and stable_sort keeps ties in insertion order.
  auto specificity = [](const Directive& d) {
    return std::make_tuple(d.span.has_value(), d.target ? static_cast<long>(d.target->size()) : -1L,
                           d.fields.size());
  };
  std::stable_sort(list.begin(), list.end(),
                   [&](const Directive& a, const Directive& b) { return specificity(a) > specificity(b); });
  max_level_ = Level::Off;
  for (const auto* l : {&statics_, &dynamics_}) {
    for (const auto& d : *l) max_level_ = std::max(max_level_, d.level);
  }
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  // One bad piece rejects the whole text, and empty text gives a filter that lets nothing through.
  for (std::string_view piece : split_directives(directives)) {
    auto directive = parse_directive(piece);
    if (!directive) return std::nullopt;
    filter.add(std::move(*directive));
  }
  return filter;
}

LogFilter LogFilter::from_env_value(const char* value) {
  if (value == nullptr || !valid_utf8(value)) return info();
  if (auto filter = parse(value)) return std::move(*filter);
  return info();
}

bool LogFilter::target_matches(const Directive& d, std::string_view target) noexcept {
  // This is a plain byte prefix, so "ovrel::net" also matches "ovrel::network".
  return !d.target || target.substr(0, d.target->size()) == *d.target;
}

bool LogFilter::span_matches(const Directive& d, const SpanRecord& span) noexcept {
  // The directive's target is tested against the span's own target, not the event's. A wanted
  // field is found by name, first occurrence only.
  if (d.span && *d.span != span.name) return false;
  if (!target_matches(d, span.target)) return false;
  for (const auto& want : d.fields) {
    auto found = std::find_if(span.fields.begin(), span.fields.end(),
                              [&](const auto& field) { return field.first == want.name; });
    if (found == span.fields.end()) return false;
    if (want.value && found->second != *want.value) return false;
  }
  return true;
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  if (level > max_level_) return false;
  for (const auto& d : statics_) {
    if (target_matches(d, target)) return level <= d.level;
  }
  return false;
}

bool LogFilter::enabled(Level level, std::string_view target,
                        const std::vector<const SpanRecord*>& scope) const noexcept {
  if (level > max_level_) return false;
  // Inside a span that a span directive names, that directive's level applies as well.
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    // Spans are tried innermost first, and for each span only its most specific matching dynamic
    // directive counts. A refusal moves on to the next outer span and finally to the statics, so
    // span directives can only widen what passes: with "warn,[req]=debug" a debug event inside req
    // passes and one outside does not.
    for (const auto& d : dynamics_) {
      if (span_matches(d, **it)) {
        if (level <= d.level) return true;
        break;
      }
    }
  }
  return enabled(level, target);
}

bool LogFilter::span_enabled(const SpanRecord& span) const noexcept {
  // Here the first matching dynamic directive can refuse: with "debug,[req]=warn" a Debug span
  // named req is dropped.
  if (span.level > max_level_) return false;
  for (const auto& d : dynamics_) {
    if (span_matches(d, span)) return span.level <= d.level;
  }
  return enabled(span.level, span.target);
}

}  // namespace ovrel::log
