#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "models/project.h"
#include "storage/project_name.h"

// The data folder, config.json and the project files. These are the blocking forms: they do the file
// work on the calling thread. Tasks on the runtime use the awaitable forms in persistence.h, which run
// these on the blocking pool.
namespace ovrel::persistence {

// <Documents>/Halbrik/Ovrel, asked for afresh on every call; Io "Could not determine Documents directory".
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> config_path();
Result<std::filesystem::path> projects_dir();
// Where the daily log files go; creates nothing.
Result<std::filesystem::path> logs_dir();
// The name test first, so no name reaches the file system without it.
Result<std::filesystem::path> project_path(std::string_view name);

// The path with its extension replaced by "tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);
// Where an unreadable file is kept aside: the path with ".corrupt" appended.
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// Moves `name` to the front of the recent list, once, keeping at most 10 entries.
void push_recent_project(AppConfig& config, std::string_view name);

inline constexpr std::size_t kMaxRecentProjects = 10;

// A new project: one Control "Colorize" with a fresh id, version 1, no templates.
Project starter_project(std::string name);

namespace blocking {

// Writes the content to the temporary path, flushes it to the disk and renames it over `path`. Writers
// of the same path take turns. A failure leaves the old file in place.
Result<void> atomic_write(const std::filesystem::path& path, std::string_view content);

// For a place the user chose, where "{stem}.tmp" may be a file of theirs: writes the content to a new
// file of a fresh name beside `path` (made only where nothing is), flushes it and renames it over `path`.
// Writers of the same path take turns. A failure removes that file again and leaves the old one in place.
Result<void> export_file(const std::filesystem::path& path, std::string_view content);

Result<void> ensure_data_folders();
// Missing file: NotFound "project '{name}'"; unparsable: WARN "persistence: corrupt project file" and
// Serialization. Every target comes back as effect_missing. The project is named after its file; a
// stored name that differs is replaced, with a WARN naming both.
Result<Project> read_project_file(std::string_view name);
Result<void> write_project_file(const Project& project);
Result<void> write_config(const AppConfig& config);
// Missing file: the defaults, written. Unparsable: WARN and the defaults, not written.
Result<AppConfig> load_config();
Result<std::vector<ProjectInfo>> scan_project_files(std::string_view active_project);
// The starter project under that name, through write_new_project_file.
Result<void> create_project_file(std::string_view name);

// Whether anything (a file, a folder, a link) is at `path`. A question that fails for any reason but the
// path's absence is Io with the system's text: it tells neither a free name nor a taken one.
Result<bool> path_presence(const std::filesystem::path& path);

enum class NewFile { Written, Taken };
// Writes the content to the temporary path and moves it to `path` only when nothing is there, then or at
// the move: Taken leaves whatever is at `path` alone. A failed question about `path` is that failure.
Result<NewFile> write_new_file(const std::filesystem::path& path, std::string_view content);
// The project in a file of its name that did not exist before; a name taken gives Validation "Project
// already exists: {name}".
Result<void> write_new_project_file(const Project& project);

// Reads a whole file as UTF-8 text: NotFound only through `missing`, other failures Io.
struct TextRead {
  bool missing = false;
  Result<std::string> text = std::string();
};
TextRead read_text_file(const std::filesystem::path& path);

// Copies an unreadable file to its corrupt_copy_path, replacing an earlier copy; when even copying
// fails, moves it there instead. Gives the copy's path.
Result<std::filesystem::path> keep_corrupt_file(const std::filesystem::path& path);

}  // namespace blocking
}  // namespace ovrel::persistence
