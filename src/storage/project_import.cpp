#include "storage/project_import.h"

#include <system_error>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/path_lock.h"
#include "storage/persistence_files.h"

namespace ovrel::persistence::blocking {

Result<std::string> write_new_project_file(Project project) {
  const std::string base = project.name;
  for (int suffix = 1; suffix <= kMaxImportSuffix; ++suffix) {
    std::string name = suffix == 1 ? base : fmt::format("{} ({})", base, suffix);
    auto path = project_path(name);
    if (!path) return std::move(path).error();
    project.name = name;
    auto text = project_to_pretty_json(project);
    if (!text) return std::move(text).error();

    // The whole file is written under a temporary name and then linked in: the new name appears complete
    // or not at all, and linking fails instead of replacing what another writer put there first.
    const auto tmp = temporary_path(*path);
    PathLock lock(tmp);
    if (auto ec = file_io::write_file_synced(tmp, *text)) return AppError::io(ec);
    const std::error_code linked = file_io::link_synced(tmp, *path);
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    if (!linked) return name;
    if (linked != std::errc::file_exists) return AppError::io(linked);
  }
  return AppError::io(fmt::format("no free project name for '{}'", base));
}

}  // namespace ovrel::persistence::blocking
