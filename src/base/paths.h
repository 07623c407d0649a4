#pragma once

#include <filesystem>
#include <string>

#include "base/app_error.h"

// The operating system's folders. On Linux the profile folder is $HOME and the Documents folder is the
// one xdg-user-dirs names, standing in for the Windows known folders.
namespace ovrel {

Result<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config: where programs keep their own settings.
Result<std::filesystem::path> config_home_dir();

// XDG_DOCUMENTS_DIR from user-dirs.dirs, else $HOME/Documents; fails with
// Io "Could not determine Documents directory".
Result<std::filesystem::path> documents_dir();

// A path for a log field: "~/" and the rest when it lies under the profile folder, else the whole path.
std::string display_path(const std::filesystem::path& path);

}  // namespace ovrel
