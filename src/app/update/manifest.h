#pragma once

// The release manifest the update endpoint serves: the newest version, its notes, and per platform the
// package's URL and its minisign signature file (base64).

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.h"

namespace ovrel {

struct UpdatePlatform {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, UpdatePlatform> platforms;  // "linux-x86_64", "windows-x86_64", ...
};

// The key of the running platform in `platforms`.
std::string_view update_platform_key();

// {"version": text, "notes": text or null, "platforms": {key: {"url": text, "signature": text}}}; other
// keys are ignored. Errors: "Invalid update manifest: {}".
Result<UpdateManifest> parse_update_manifest(std::string_view text);

}  // namespace ovrel
