#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ovrel::generator {

// Lines shaped like the program's own log: UTC time, level, target, message and fields with ids and
// values, about `bytes` long and ending with a line feed; zlib level 6 packs it about 6.8 to 1, as the
// program's real logs. The same seed gives the same text.
std::string generate_log_text(std::size_t bytes, std::uint64_t seed = 1);

// Fills `dir` with daily log files ("ovrel.log.YYYY-MM-DD") of `per_file` bytes each, `total` bytes in
// all, the newest file modified last.
void write_log_files(const std::filesystem::path& dir, std::size_t total, std::size_t per_file);

}  // namespace ovrel::generator
