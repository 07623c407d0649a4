/*
 * Keeps each window's last size, position and flags in one JSON object keyed by window label, and
 * decides the geometry a window opens with. parse_window_states and window_states_to_json use the
 * same field names, so what one writes the other reads back; both skip the label that keeps no
 * state. load_window_states and save_window_states add the file at window_state_path, and
 * fit_geometry checks a saved position against the screens present when a window opens.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <boost/json/value.hpp>

#include "base/paths.h"
#include "json/reader.h"
#include "json/writer.h"
#include "logging/logger.h"
#include "storage/persistence_files.h"

namespace ovrel::shell {
namespace {

constexpr std::string_view kTarget = "ovrel::shell";
// The part of a window that must lie on one screen for its saved position to be used: enough to grab it.
constexpr int kMinVisible = 50;

// Gives the value only when it is a JSON integer that fits in an int; a missing key, 12.5, a
// string or 3000000000 all give nullopt, so the entry counts as lacking that field.
std::optional<int> int_field(const boost::json::object& entry, std::string_view key) {
  const boost::json::value* v = entry.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX) {
    return static_cast<int>(v->get_int64());
  }
  if (v->is_uint64() && v->get_uint64() <= INT32_MAX) return static_cast<int>(v->get_uint64());
  return std::nullopt;
}

bool bool_field(const boost::json::object& entry, std::string_view key, bool fallback) {
  const boost::json::value* v = entry.if_contains(key);
  return v != nullptr && v->is_bool() ? v->get_bool() : fallback;
}

// Length of the intersection of two spans on one axis, or 0 when they do not meet; sums are taken
// in long long so start plus length cannot overflow. E.g. a window at -30 of width 200 against a
// screen at 0 of width 1920 gives min(170, 1920) - 0 = 170.
int overlap(int a_start, int a_length, int b_start, int b_length) {
  const long long start = std::max<long long>(a_start, b_start);
  const long long end = std::min<long long>(static_cast<long long>(a_start) + a_length,
                                            static_cast<long long>(b_start) + b_length);
  return end > start ? static_cast<int>(std::min<long long>(end - start, INT32_MAX)) : 0;
}

}  // namespace

bool keeps_window_state(std::string_view label) { return label != "settings"; }

Result<std::filesystem::path> window_state_path() {
  auto config = config_home_dir();
  if (!config) return std::move(config).error();
  return *config / "com.halbrik.ovrel" / std::string(kWindowStateFile);
}

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  json::Reader reader(text);
  boost::json::value root;
  // Unparsable text, text the reader rejects at finish, or a root that is not an object gives an
  // empty map, not an error.
  if (!reader.read_value(root) || !reader.finish() || !root.is_object()) return states;
  for (const auto& member : root.get_object()) {
    const std::string_view label = member.key();
    const boost::json::value& value = member.value();
    // A stored "settings" entry is dropped here, so a later save never writes it back.
    if (!value.is_object() || !keeps_window_state(label)) continue;
    const auto& entry = value.get_object();
    WindowGeometry geometry;
    auto width = int_field(entry, "width");
    auto height = int_field(entry, "height");
    // Both sizes are required and must be positive: {"width": 0, "height": 600} drops the whole
    // entry.
    if (!width || !height || *width <= 0 || *height <= 0) continue;
    geometry.width = *width;
    geometry.height = *height;
    auto x = int_field(entry, "x");
    auto y = int_field(entry, "y");
    // The position is kept only as a pair; x without y leaves both unset, so that window is placed
    // by the window system.
    if (x && y) {
      geometry.x = x;
      geometry.y = y;
    }
    geometry.maximized = bool_field(entry, "maximized", false);
    geometry.visible = bool_field(entry, "visible", true);
    geometry.fullscreen = bool_field(entry, "fullscreen", false);
    geometry.decorated = bool_field(entry, "decorated", true);
    states.emplace(std::string(label), geometry);
  }
  return states;
}

std::string window_states_to_json(const WindowStates& states) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  for (const auto& [label, geometry] : states) {
    if (!keeps_window_state(label)) continue;
    w.key(label);
    w.begin_object();
    w.key("width");
    w.i64(geometry.width);
    w.key("height");
    w.i64(geometry.height);
    if (geometry.x && geometry.y) {
      w.key("x");
      w.i64(*geometry.x);
      w.key("y");
      w.i64(*geometry.y);
    }
    w.key("maximized");
    w.boolean(geometry.maximized);
    w.key("visible");
    w.boolean(geometry.visible);
    w.key("fullscreen");
    w.boolean(geometry.fullscreen);
    w.key("decorated");
    w.boolean(geometry.decorated);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// A bad path and unparsable text both give an empty map without a log; only a read failure other
// than absence is logged.
WindowStates load_window_states() {
  auto path = window_state_path();
  if (!path) return {};
  persistence::blocking::TextRead read = persistence::blocking::read_text_file(*path);
  if (read.missing) return {};
  if (!read.text) {
    OVREL_LOG_WARN(kTarget, "shell: window state unreadable", ("error", read.text.error()), ("path", *path));
    return {};
  }
  return parse_window_states(*read.text);
}

Result<void> save_window_states(const WindowStates& states) {
  auto path = window_state_path();
  if (!path) return std::move(path).error();
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return AppError::io(ec);
  return persistence::blocking::atomic_write(*path, window_states_to_json(states));
}

WindowGeometry fit_geometry(const std::optional<WindowGeometry>& saved, const WindowGeometry& builtin,
                            int min_width, int min_height, const std::vector<ScreenRect>& screens) {
  WindowGeometry geometry = saved ? *saved : builtin;
  geometry.width = std::max(geometry.width, min_width);
  geometry.height = std::max(geometry.height, min_height);
  if (geometry.x && geometry.y) {
    // A window smaller than 50 on an axis must lie wholly on the screen along that axis: a
    // 30-pixel-tall window needs all 30.
    const int need_x = std::min(kMinVisible, geometry.width);
    const int need_y = std::min(kMinVisible, geometry.height);
    // Both axes must overlap the same screen: an 800x600 window at (1900, 100) on one 1920x1080
    // screen at the origin overlaps 20 across and fails. An empty screen list always drops the
    // position.
    const bool on_a_screen = std::any_of(screens.begin(), screens.end(), [&](const ScreenRect& s) {
      return overlap(*geometry.x, geometry.width, s.x, s.width) >= need_x &&
             overlap(*geometry.y, geometry.height, s.y, s.height) >= need_y;
    });
    if (!on_a_screen) {
      // Only the position is dropped; the raised size and the flags stay.
      geometry.x.reset();
      geometry.y.reset();
    }
  }
  return geometry;
}

}  // namespace ovrel::shell
