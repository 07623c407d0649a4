/*
 * Formats UTC times for log lines, RFC 3339 stamps and daily file names, all built on split, which
 * breaks a time point into calendar fields plus the nanoseconds past the whole second.
 */
#include "logging/log_time.h"

#include <fmt/compile.h>

namespace ovrel::log {
namespace {

struct UtcParts {
  int year;
  unsigned month, day, hour, minute, second;
  long long nanos;
};

UtcParts split(TimePoint time) {
  using namespace std::chrono;
  // floor rather than truncation puts a time before the epoch in its own day and keeps
  // since_midnight non-negative.
  auto day = floor<days>(time);
  year_month_day date{day};
  auto since_midnight = duration_cast<nanoseconds>(time - day);
  auto secs = duration_cast<seconds>(since_midnight);
  return UtcParts{static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()),
                  static_cast<unsigned>(secs.count() / 3600),
                  static_cast<unsigned>(secs.count() / 60 % 60),
                  static_cast<unsigned>(secs.count() % 60),
                  (since_midnight - secs).count()};
}

}  // namespace

void append_log_time(fmt::memory_buffer& out, std::optional<TimePoint> time) {
  if (!time) {
    out.append(std::string_view("<unknown time>"));
    return;
  }
  // Lines come many to a second: keep the last second's text per thread.
  struct Cached {
    long long second = 0;
    bool valid = false;
    fmt::memory_buffer text;
  };
  // Each thread reformats only when the whole second changes. The valid flag is needed because
  // second 0, the epoch itself, is a real key.
  thread_local Cached cached;
  long long second = std::chrono::floor<std::chrono::seconds>(*time).time_since_epoch().count();
  if (!cached.valid || cached.second != second) {
    auto p = split(*time);
    cached.text.clear();
    fmt::format_to(std::back_inserter(cached.text), FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z"), p.year,
                   p.month, p.day, p.hour, p.minute, p.second);
    cached.second = second;
    cached.valid = true;
  }
  out.append(cached.text);
}

std::string format_rfc3339(TimePoint time) {
  auto p = split(time);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.year, p.month, p.day, p.hour, p.minute, p.second);
  // The shortest of 3, 6 or 9 digits that holds the fraction exactly is used: 120000000 ns gives
  // ".120", 2000 ns gives ".000002", 1500 ns gives ".000001500", and zero gives none.
  if (p.nanos % 1'000'000 == 0) {
    if (p.nanos != 0) text += fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", p.nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", p.nanos);
  }
  return text + "+00:00";
}

std::string format_utc_date(std::chrono::sys_days day) {
  std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace ovrel::log
