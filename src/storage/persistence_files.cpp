/*
 * Locates the data folder under Documents and does the blocking file work for config.json and the
 * project files. Every path is recomputed per call, and project_path checks the name before
 * joining it. Writes go to a temporary file that is synced and then renamed into place, under a
 * PathLock keyed on that temporary path, so atomic_write and write_new_file on one target take
 * turns. Reads go through read_text_file, which tells absence from other failures and rejects
 * non-UTF-8; read_project_file and load_config add their own handling of missing and unparsable
 * files.
 */
#include "storage/persistence_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/file_io.h"
#include "base/path_lock.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "logging/logger.h"

namespace ovrel::persistence {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ovrel::persistence";
}

Result<fs::path> data_dir() {
  auto documents = documents_dir();
  // Whatever documents_dir reported is dropped in favour of this one message.
  if (!documents) return AppError::io("Could not determine Documents directory");
  return *documents / "Halbrik" / "Ovrel";
}

Result<fs::path> config_path() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "config.json";
}

Result<fs::path> projects_dir() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "Projects";
}

Result<fs::path> logs_dir() {
  auto dir = data_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "logs";
}

Result<fs::path> project_path(std::string_view name) {
  if (auto valid = validate_project_name(name); !valid) return std::move(valid).error();
  auto dir = projects_dir();
  if (!dir) return std::move(dir).error();
  // E.g. the name "Live Set" gives Projects/Live Set.json.
  return *dir / (std::string(name) + ".json");
}

fs::path temporary_path(const fs::path& path) {
  fs::path tmp = path;
  // replace_extension swaps only the last extension: "a.b.json" becomes "a.b.tmp", and a path with
  // none gets ".tmp" added.
  tmp.replace_extension("tmp");
  return tmp;
}

fs::path corrupt_copy_path(const fs::path& path) {
  fs::path copy = path;
  // Appends to the whole file name, keeping the extension: "a.json" becomes "a.json.corrupt".
  copy += ".corrupt";
  return copy;
}

void push_recent_project(AppConfig& config, std::string_view name) {
  auto& recent = config.recent_projects;
  // Every earlier copy of the name is removed before inserting, so it appears once: [b, a, c] with
  // a gives [a, b, c]; a full list of 10 plus a new name grows to 11 and loses its last entry.
  recent.erase(std::remove(recent.begin(), recent.end(), name), recent.end());
  recent.insert(recent.begin(), std::string(name));
  if (recent.size() > kMaxRecentProjects) recent.resize(kMaxRecentProjects);
}

Project starter_project(std::string name) {
  Project project;
  project.name = std::move(name);
  Control colorize;
  // Each call draws a new id for the Colorize Control.
  colorize.id = new_uuid_v4();
  colorize.name = "Colorize";
  colorize.effect_uri = "effect:///video/Colorize";
  project.controls.push_back(std::move(colorize));
  project.version = 1;
  return project;
}

namespace blocking {

namespace {

Result<void> atomic_write_locked(const fs::path& path, std::string_view content) {
  const fs::path tmp = temporary_path(path);
  // A failed write returns before the rename, so the file at `path` is untouched.
  if (auto ec = file_io::write_file_synced(tmp, content)) return AppError::io(ec);
  if (auto ec = file_io::rename_synced(tmp, path)) return AppError::io(ec);
  return {};
}

}  // namespace

Result<void> atomic_write(const fs::path& path, std::string_view content) {
  // Keyed on the temporary file: that is what two writers would share.
  PathLock lock(temporary_path(path));
  return atomic_write_locked(path, content);
}

Result<void> export_file(const fs::path& path, std::string_view content) {
  PathLock lock(path);
  // A clash with a fresh random name is all but impossible; a few tries cover it.
  constexpr int kTries = 4;
  std::error_code written;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // Each attempt draws a new random name; only file_exists moves on to another try, any other
    // failure ends the loop.
    const fs::path tmp = path.parent_path() / (".ovrel-" + new_uuid_v4() + ".tmp");
    written = file_io::write_new_file_synced(tmp, content);
    if (written == std::errc::file_exists) continue;
    if (!written) written = file_io::rename_synced(tmp, path);
    if (!written) return {};
    // Only this call created the file, so removing it takes nothing of the user's.
    std::error_code ignored;
    // Reached after a failed write or rename; the removal's own error is ignored.
    fs::remove(tmp, ignored);
    return AppError::io(written);
  }
  // Reached only after every try met an existing name, so the error is file_exists.
  return AppError::io(written);
}

Result<void> ensure_data_folders() {
  auto dir = projects_dir();
  if (!dir) return std::move(dir).error();
  std::error_code ec;
  // Creating Projects also creates the data folder above it when that is missing.
  fs::create_directories(*dir, ec);
  if (ec) return AppError::io(ec);
  return {};
}

Result<bool> path_presence(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a link pointing nowhere still counts as present.
  const auto status = fs::symlink_status(path, ec);
  // A folder on the way that is a file reads as "not found" here too, but it is not a free name.
  if (ec && ec != std::errc::no_such_file_or_directory) return AppError::io(ec);
  return status.type() != fs::file_type::not_found;
}

TextRead read_text_file(const fs::path& path) {
  TextRead read;
  std::string text;
  if (auto ec = file_io::read_file(path, text)) {
    // Only no_such_file_or_directory counts as missing; a permission error, say, leaves missing
    // false with the Io error.
    read.missing = ec == std::errc::no_such_file_or_directory;
    read.text = AppError::io(ec);
    return read;
  }
  // Bytes that read fine but are not UTF-8 give an Io error with missing false.
  if (!utf8::is_valid(text)) {
    read.text = AppError::io("stream did not contain valid UTF-8");
    return read;
  }
  read.text = std::move(text);
  return read;
}

Result<Project> read_project_file(std::string_view name) {
  auto path = project_path(name);
  if (!path) return std::move(path).error();
  TextRead read = read_text_file(*path);
  if (read.missing) return AppError::not_found("project '" + std::string(name) + "'");
  if (!read.text) return std::move(read.text).error();

  auto project = parse_project_json(*read.text);
  if (!project) {
    OVREL_LOG_WARN(kTarget, "persistence: corrupt project file", ("error", project.error().message()),
                   ("project", name));
    return std::move(project).error();
  }
  // The file's name is the project's: saves go back to this file, and the settings name it.
  if (project->name != name) {
    OVREL_LOG_WARN(kTarget, "persistence: stored project name differs from its file, using the file's",
                   ("project", name), ("stored_name", project->name));
    project->name = std::string(name);
  }
  // Links are only ever established against the running Resolume, never taken from disk.
  for (auto& control : project->controls) {
    for (auto& target : control.targets) target.status = ControlTargetStatus::EffectMissing;
  }
  return project;
}

Result<void> write_project_file(const Project& project) {
  auto path = project_path(project.name);
  if (!path) return std::move(path).error();
  auto text = project_to_pretty_json(project);
  if (!text) return std::move(text).error();
  return atomic_write(*path, *text);
}

Result<void> write_config(const AppConfig& config) {
  auto path = config_path();
  if (!path) return std::move(path).error();
  auto text = app_config_to_pretty_json(config);
  if (!text) return std::move(text).error();
  return atomic_write(*path, *text);
}

Result<AppConfig> load_config() {
  auto path = config_path();
  if (!path) return std::move(path).error();
  TextRead read = read_text_file(*path);
  if (read.missing) {
    AppConfig defaults;
    // On first run the defaults are written out; if that write fails the load fails too.
    if (auto written = write_config(defaults); !written) return std::move(written).error();
    return defaults;
  }
  if (!read.text) return std::move(read.text).error();
  auto config = parse_app_config_json(*read.text);
  if (!config) {
    OVREL_LOG_WARN(kTarget, "persistence: corrupt config.json, using defaults",
                   ("error", config.error().message()));
    return AppConfig{};
  }
  return config;
}

Result<std::vector<ProjectInfo>> scan_project_files(std::string_view active_project) {
  auto dir = projects_dir();
  if (!dir) return std::move(dir).error();
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return AppError::io(ec);

  std::vector<ProjectInfo> infos;
  // increment with an error code keeps the loop from throwing; an error ends it, and the check
  // below then discards what was collected.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file_name = it->path().filename().string();
    const auto dot = file_name.rfind('.');
    // Only files whose last extension is exactly json, with a non-empty stem: ".json", "a.JSON"
    // and "a.json.corrupt" are all skipped.
    if (dot == std::string::npos || dot == 0 || file_name.compare(dot + 1, std::string::npos, "json") != 0) {
      continue;
    }
    std::string stem = file_name.substr(0, dot);
    // A stem that is not valid UTF-8 is left out rather than failing the scan.
    if (!utf8::is_valid(stem)) continue;
    const bool is_active = stem == active_project;
    infos.push_back(ProjectInfo{std::move(stem), is_active});
  }
  if (ec) return AppError::io(ec);
  // std::string compares as unsigned bytes, which is the UTF-8 code-point order.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const ProjectInfo& a, const ProjectInfo& b) { return a.name < b.name; });
  return infos;
}

Result<NewFile> write_new_file(const fs::path& path, std::string_view content) {
  // Keyed on the temporary file, like atomic_write, so the two never share it.
  PathLock lock(temporary_path(path));
  // A failed presence check returns its error, and nothing is written.
  auto present = path_presence(path);
  if (!present) return std::move(present).error();
  if (*present) return NewFile::Taken;
  std::error_code ec;
  const fs::path tmp = temporary_path(path);
  if (auto written = file_io::write_file_synced(tmp, content)) return AppError::io(written);
  // The test above only spares the write; this move is what keeps a file made meanwhile.
  const std::error_code moved = file_io::rename_no_replace_synced(tmp, path);
  if (moved == std::errc::file_exists) {
    // Only the temporary file is removed; what now stands at `path` is left alone.
    fs::remove(tmp, ec);
    return NewFile::Taken;
  }
  if (moved) return AppError::io(moved);
  return NewFile::Written;
}

Result<void> write_new_project_file(const Project& project) {
  auto path = project_path(project.name);
  if (!path) return std::move(path).error();
  auto text = project_to_pretty_json(project);
  if (!text) return std::move(text).error();
  auto written = write_new_file(*path, *text);
  if (!written) return std::move(written).error();
  // Written gives success; Taken becomes the Validation error.
  if (*written == NewFile::Taken) return AppError::validation("Project already exists: " + project.name);
  return {};
}

Result<void> create_project_file(std::string_view name) {
  return write_new_project_file(starter_project(std::string(name)));
}

Result<fs::path> keep_corrupt_file(const fs::path& path) {
  const fs::path copy = corrupt_copy_path(path);
  std::error_code ec;
  // An earlier corrupt copy is replaced, so only the latest unreadable version is kept this way.
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) return copy;
  // A file we may not read can usually still be moved, and moving it keeps it from being overwritten.
  std::error_code move_ec;
  fs::rename(path, copy, move_ec);
  if (!move_ec) return copy;
  // When both fail, the copy's error is returned and the move's error dropped.
  return AppError::io(ec);
}

}  // namespace blocking
}  // namespace ovrel::persistence
