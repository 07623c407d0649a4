#pragma once

#include <string>

#include "base/app_error.h"
#include "models/project.h"

// Bringing a project file from elsewhere into the projects folder. Blocking: run on the blocking pool.
namespace ovrel::persistence::blocking {

// How many names an import tries ("{name}", "{name} (2)", ... "{name} (1000)") before it gives up.
inline constexpr int kMaxImportSuffix = 1000;

// Writes `project` as a new file in the projects folder, under its own name or, when that is taken, under
// "{name} (2)", "{name} (3)", ...: the first name that is free at the moment the file is created. Never
// replaces a file, so two imports at once get two names. Gives the name used, which is also the written
// project's `name`. An invalid name fails with its Validation text; any other failure than a taken name
// is an Io error and ends the import.
Result<std::string> import_project_file(Project project);

}  // namespace ovrel::persistence::blocking
