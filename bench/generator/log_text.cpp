/*
 * Writes synthetic log text and dated log files for benchmarks. generate_log_text draws every time
 * step, level, target, message and field from one seeded 64-bit Mersenne Twister, appending whole
 * lines until the requested size is reached. write_log_files calls it once per file with a
 * different seed and sets each file's modification time so that name order and age agree.
 */
#include "generator/log_text.h"

#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace ovrel::generator {

std::string generate_log_text(std::size_t bytes, std::uint64_t seed) {
  static constexpr std::array<const char*, 6> kTargets = {
      "ovrel::services::parameter_service", "ovrel::resolume::connection", "ovrel::services::state_worker",
      "ovrel::resolume::subscription",      "ovrel::persistence",          "ovrel::services::target_service"};
  static constexpr std::array<const char*, 8> kMessages = {
      "propagate: set copy",       "ws: parameter update",       "state_worker: applied mutation",
      "subscription: subscribed",  "persistence: saved project", "add_target: linked",
      "propagate: coalesced",      "ws: message received"};
  static constexpr std::array<const char*, 3> kLevels = {" INFO", "DEBUG", " WARN"};
  std::mt19937_64 random(seed);
  std::vector<std::string> controls;
  // Forty control ids in UUID form are made up front, so the same ids recur across lines.
  for (int i = 0; i < 40; ++i) {
    controls.push_back(fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", random() & 0xffffffff, random() & 0xffff,
                                   random() & 0xfff, random() & 0xfff, random() & 0xffffffffffff));
  }
  std::string text;
  text.reserve(bytes + 256);
  auto second = std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2026} / 12 / 1}};
  // Appends whole lines until the size is reached, so the text ends on a line feed and overshoots
  // by at most one line. A zero size gives an empty string.
  while (text.size() < bytes) {
    // Time moves forward 0 to 2 seconds per line from a fixed start day.
    second += std::chrono::seconds(random() % 3);
    const auto day = std::chrono::floor<std::chrono::days>(second);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{second - day};
    // Level: one draw in eight gives WARN; otherwise a second draw picks INFO or DEBUG evenly.
    fmt::format_to(std::back_inserter(text), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {} {}: {} control_id={} param_id={} value={:.6f} session_gen={} "
                   "effect_instance_id={} elapsed_us={} queued={}\n",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                   time.seconds().count(), kLevels[random() % 8 == 0 ? 2 : random() % 2], kTargets[random() % kTargets.size()],
                   kMessages[random() % kMessages.size()], controls[random() % controls.size()],
                   1'700'000'000'000 + random() % 5'000'000, static_cast<double>(random() % 1'000'000) / 1e6,
                   1 + random() % 4, 1'700'000'000'000 + random() % 1'000'000'000, random() % 1'000'000,
                   random() % 10'000);
  }
  return text;
}

void write_log_files(const std::filesystem::path& dir, std::size_t total, std::size_t per_file) {
  std::filesystem::create_directories(dir);
  // Rounds up: 56 MiB in 8 MiB files gives 7 files, and 57 MiB would give 8. Each file holds
  // per_file bytes, so the written total can exceed `total`.
  const std::size_t files = (total + per_file - 1) / per_file;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::size_t i = 0; i < files; ++i) {
    const auto day = std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + std::chrono::days(i);
    const std::chrono::year_month_day date{day};
    const auto path = dir / fmt::format("ovrel.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    // Seed i + 1 makes each file's text differ.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << generate_log_text(per_file, i + 1);
    // File i is dated `files - i` hours before now: with 7 files the first is 7 hours old and the
    // last 1 hour, so the newest name is also the most recently modified.
    std::filesystem::last_write_time(path, now - std::chrono::hours(files - i));
  }
}

}  // namespace ovrel::generator
