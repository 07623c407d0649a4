#pragma once

// Semantic versions (2.0.0): parsing and precedence, for deciding whether a release is newer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // empty: a release
  std::string build;                    // ignored by precedence
};

// Exactly MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]: no leading "v", no leading zeros in numbers, no blanks.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a is lower than, equal to or higher than b in precedence.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace ovrel
