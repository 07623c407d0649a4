/*
 * Blocking helpers that first turn a project name into its path through `project_path`, so a name
 * that fails its rules fails before any file access. Each then checks whether the file is present,
 * reads and parses it, or deletes it, and hands any failure back unchanged as its Result error.
 */
#include "storage/project_files.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "storage/persistence_files.h"

namespace ovrel::persistence::blocking {

namespace fs = std::filesystem;

Result<FilePresence> project_file_presence(std::string_view name) {
  auto path = project_path(name);
  if (!path) return std::move(path).error();
  auto present = path_presence(*path);
  if (!present) return std::move(present).error();
  return *present ? FilePresence::Present : FilePresence::Absent;
}

Result<Project> read_stored_project(std::string_view name) {
  auto path = project_path(name);
  if (!path) return std::move(path).error();
  TextRead read = read_text_file(*path);
  if (!read.text) return std::move(read.text).error();
  return parse_project_json(*read.text);
}

Result<void> remove_project_file(std::string_view name) {
  auto path = project_path(name);
  if (!path) return std::move(path).error();
  // `errno` is read right after `std::remove` fails. ENOENT becomes NotFound with the name; every
  // other code becomes an Io error.
  if (std::remove(path->c_str()) == 0) return {};
  if (errno == ENOENT) return AppError::not_found("Project not found: " + std::string(name));
  return AppError::io_errno(errno);
}

}  // namespace ovrel::persistence::blocking
