#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

// Whole-file reads and crash-safe replacement of a file. These calls block; run them on the blocking
// pool. The one place that talks to the operating system's file calls directly (POSIX here; a Windows
// build needs FlushFileBuffers and MoveFileExW with MOVEFILE_WRITE_THROUGH in their place).
namespace ovrel::file_io {

// Reads the whole file into `out`.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Creates or truncates `path`, writes `content` and flushes it to the disk before returning.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view content);

// Renames `from` over `to`, then flushes the folder so the rename itself survives a power cut.
std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file at `from` the further name `to`, failing with file_exists when `to` is taken (never
// replacing it), then flushes the folder like rename_synced.
std::error_code link_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ovrel::file_io
