#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"

// Where windows reopen: `.window-state.json` in the program's settings folder, one entry per window label
// ("settings" never has one, so that window always opens at its built-in size). The platform applies the
// geometry; this file holds the rules and the file.
namespace ovrel::shell {

struct WindowGeometry {
  int width = 0;  // the web view, in logical pixels
  int height = 0;
  std::optional<int> x;  // the window's outer top-left corner; both or neither
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool decorated = true;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

bool keeps_window_state(std::string_view label);

// $XDG_CONFIG_HOME/com.halbrik.ovrel/.window-state.json
Result<std::filesystem::path> window_state_path();

// The file's usable entries: each an object with a positive width and height; anything else in it is
// skipped, and text that is not a JSON object gives no entries.
WindowStates parse_window_states(std::string_view text);
// Pretty JSON of the entries, leaving out the windows that keep no state.
std::string window_states_to_json(const WindowStates& states);

// Blocking. A missing file gives no entries; an unreadable one too, with a WARN.
WindowStates load_window_states();
// Written atomically, creating the folder when needed.
Result<void> save_window_states(const WindowStates& states);

// The geometry a window opens with: the saved one, else the built-in one; a size below the minimum is raised
// to it, and a position that leaves too little of the window on any present screen is dropped, so the
// window system places it.
WindowGeometry fit_geometry(const std::optional<WindowGeometry>& saved, const WindowGeometry& builtin,
                            int min_width, int min_height, const std::vector<ScreenRect>& screens);

}  // namespace ovrel::shell
