#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

namespace ovrel::log {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-13T14:05:09Z" (UTC, whole seconds), or "<unknown time>" when the clock gave nothing.
void append_log_time(fmt::memory_buffer& out, std::optional<TimePoint> time);

// RFC 3339 in UTC with "+00:00": a fraction only when there is one, of 3, 6 or 9 digits.
std::string format_rfc3339(TimePoint time);

// "2026-12-13", the UTC date that names a day's log file.
std::string format_utc_date(std::chrono::sys_days day);

inline std::chrono::sys_days utc_day(TimePoint time) { return std::chrono::floor<std::chrono::days>(time); }

}  // namespace ovrel::log
