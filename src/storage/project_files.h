#pragma once

#include <string_view>

#include "base/app_error.h"
#include "models/project.h"

// What the project commands ask of the project files besides reading and writing a whole project: is a
// name's file there, the project as its file stores it, and removal. Blocking forms; persistence.h has
// them as tasks on the blocking pool.
namespace ovrel::persistence {

enum class FilePresence { Present, Absent };

namespace blocking {

// The name rules come first; a question that fails for any reason but a missing file is that failure (Io).
Result<FilePresence> project_file_presence(std::string_view name);
// The project exactly as its file holds it: statuses are kept and a file that does not parse is no log
// line. A read failure (a missing file included) is Io, text that is not a project Serialization.
Result<Project> read_stored_project(std::string_view name);
// A missing file gives NotFound "Project not found: {name}", another failure Io.
Result<void> remove_project_file(std::string_view name);

}  // namespace blocking
}  // namespace ovrel::persistence
