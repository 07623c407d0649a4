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

// Creates `path` only when nothing is there (errc::file_exists otherwise, leaving that alone), writes
// `content` and flushes it to the disk before returning.
std::error_code write_new_file_synced(const std::filesystem::path& path, std::string_view content);

// Renames `from` over `to`, then flushes the folder so the rename itself survives a power cut.
std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// How a move that must not replace anything is made. renameat2 with RENAME_NOREPLACE where the file
// system has it; else a hard link, which fails on an existing name too; else (no hard links either) an
// empty placeholder made with O_EXCL and then replaced, which a crash may leave behind.
enum class NoReplaceMethod { Rename2, Link, Placeholder };

// Moves `from` to `to` only when nothing is at `to`, then flushes the folder; a name taken, even by a
// file made a moment ago, gives errc::file_exists and leaves both files as they were. Tries the methods
// in the order above, each only where the one before it is not supported.
std::error_code rename_no_replace_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with one method only, so each can be tried on any file system.
std::error_code rename_no_replace_synced(const std::filesystem::path& from, const std::filesystem::path& to,
                                         NoReplaceMethod method);

}  // namespace ovrel::file_io
