#pragma once

#include <cstddef>
#include <string_view>

#include "base/app_error.h"

namespace ovrel {

inline constexpr std::size_t kMaxProjectNameChars = 100;
// The longest file name, in bytes, that ext4, btrfs, xfs and tmpfs take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// A project's name becomes a file name, on Windows as well as here, so it must be one that every file
// system takes as a plain name in the projects folder. Fails with Validation:
// "Project name cannot be empty", "Project name cannot have leading/trailing whitespace",
// "Project name contains invalid characters" or "Project name is too long (max 100 characters)",
// tested in that order. The last also covers a name of fewer characters whose files ("{name}.json" and
// the names made from it) would be longer than kMaxFileNameBytes.
Result<void> validate_project_name(std::string_view name);

}  // namespace ovrel
