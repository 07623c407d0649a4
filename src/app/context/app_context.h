#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages/asset_table.h"
#include "base/app_error.h"

namespace ovrel {

// The built-in, read-only configuration the shell assembles the application from: identity, the main
// window, the pages' policy, the host-operation grants, the icon and the embedded pages. Fixed at build time.

struct WindowSettings {
  std::string label;
  std::string url;
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
  bool dark = false;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string code_name;
};

// One grant of a host operation: pages of our own scheme ("local") in the window with this label.
struct OperationGrant {
  bool local = true;
  std::string window;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  std::string security_policy;
  PackageInfo package_info;
  // "service:operation" to its grants; the program's own commands are not in here: every window may call them.
  std::map<std::string, std::vector<OperationGrant>, std::less<>> allowed_operations;
  std::span<const unsigned char> default_window_icon;
  const pages::AssetTable* assets = nullptr;
};

// Reads the built-in configuration; fails only if the program was built from damaged files.
Result<AppContext> build_app_context(const pages::AssetTable& assets);

// Whether a page may call a host operation: some grant names the window's label, and the page is one of
// ours. Unknown operations and other windows are refused.
bool host_operation_allowed(const AppContext& context, std::string_view operation, std::string_view window_label,
                            bool page_is_local);

// The host operations the pages use.
inline constexpr std::string_view kListenOperation = "event:listen";
inline constexpr std::string_view kUnlistenOperation = "event:unlisten";
inline constexpr std::string_view kAppVersionOperation = "app:app_version";
inline constexpr std::string_view kSetTitleOperation = "window:set_title";
inline constexpr std::string_view kSetMinSizeOperation = "window:set_min_size";

}  // namespace ovrel
