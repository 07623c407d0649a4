#include "storage/project_import.h"

#include <system_error>

#include <fmt/format.h>

#include "storage/persistence_files.h"

namespace ovrel::persistence::blocking {

Result<std::string> import_project_file(Project project) {
  const std::string base = project.name;
  for (int suffix = 1; suffix <= kMaxImportSuffix; ++suffix) {
    std::string name = suffix == 1 ? base : fmt::format("{} ({})", base, suffix);
    auto path = project_path(name);
    if (!path) return std::move(path).error();
    project.name = name;
    auto text = project_to_pretty_json(project);
    if (!text) return std::move(text).error();
    // The new name appears complete or not at all, and a name another writer took first is left alone.
    Result<NewFile> written = write_new_file(*path, *text);
    if (!written) return std::move(written).error();
    if (*written == NewFile::Written) return name;
  }
  return AppError::io(fmt::format("no free project name for '{}'", base));
}

}  // namespace ovrel::persistence::blocking
