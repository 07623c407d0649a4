/*
 * Tests the window state store. parse_window_states keeps only the entries it can use, and
 * window_states_to_json writes text that reads back as the same map minus the settings window.
 * Saving and loading go through one file in the XDG config folder, which each save replaces whole.
 * fit_geometry turns a saved or absent geometry into one suited to the current screens. sized
 * builds a geometry with an optional position and leaves every other field at its default.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "shell/window_state.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace ovrel::shell {
namespace {

WindowGeometry sized(int width, int height, std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt) {
  WindowGeometry g;
  g.width = width;
  g.height = height;
  g.x = x;
  g.y = y;
  return g;
}

TEST(WindowStateFile, ReadsWhatItCanUseAndSkipsTheRest) {
  struct Case {
    std::string title;
    std::string text;
    WindowStates expected;
  };
  // full sets maximized and decorated, so the first case checks that both fields are read from the
  // text.
  WindowGeometry full = sized(1200, 700, 40, 30);
  full.maximized = true;
  full.decorated = false;
  // An entry needs integer width and height, and a zero width also drops it. A position is kept
  // only when both x and y are present. The settings window is always dropped. Any text that is
  // not a JSON object yields an empty map, not an error.
  const std::vector<Case> cases = {
      {"every field", R"({"main":{"width":1200,"height":700,"x":40,"y":30,"maximized":true,"visible":true,"fullscreen":false,"decorated":false}})",
       {{"main", full}}},
      {"size alone takes the defaults", R"({"main":{"width":1000,"height":600}})", {{"main", sized(1000, 600)}}},
      {"a lone x is no position", R"({"main":{"width":1000,"height":600,"x":5}})", {{"main", sized(1000, 600)}}},
      {"settings never has an entry", R"({"settings":{"width":900,"height":900},"main":{"width":1000,"height":600}})",
       {{"main", sized(1000, 600)}}},
      {"no size, no entry", R"({"main":{"x":1,"y":2},"other":{"width":0,"height":10}})", {}},
      {"sizes of the wrong type", R"({"main":{"width":"964","height":800.5}})", {}},
      {"not JSON", "{\"main\":", {}},
      {"not an object", "[1,2]", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_window_states(c.text), c.expected) << c.title;
  }
}

TEST(WindowStateFile, WrittenTextReadsBackAndLeavesSettingsOut) {
  // The negative x checks that positions left of the origin survive the round trip.
  WindowStates states{{"main", sized(1200, 700, -40, 30)}, {"settings", sized(650, 850)}, {"other", sized(10, 20)}};
  const std::string text = window_states_to_json(states);
  EXPECT_EQ(text.find("settings"), std::string::npos);
  states.erase("settings");
  EXPECT_EQ(parse_window_states(text), states);
}

TEST(WindowStateFile, LivesInTheConfigFolderAndIsReplacedWhole) {
  testing::TempHome home;
  ::setenv("XDG_CONFIG_HOME", (home.home() / "conf").c_str(), 1);
  auto path = window_state_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, home.home() / "conf" / "com.halbrik.ovrel" / ".window-state.json");
  // The second save has no position, so loading exactly the second map shows the file was replaced
  // rather than merged. The temporary file used for writing must be gone afterwards.
  ASSERT_TRUE(save_window_states({{"main", sized(1000, 600, 1, 2)}}).ok());
  ASSERT_TRUE(save_window_states({{"main", sized(1100, 650)}}).ok());
  EXPECT_EQ(load_window_states(), (WindowStates{{"main", sized(1100, 650)}}));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "conf" / "com.halbrik.ovrel" / ".window-state.tmp"));
}

TEST(WindowStateFile, AnUnreadableFileGivesNoEntriesAndAWarning) {
  testing::TempHome home;
  testing::LogCapture logs("warn");
  // The file holds bytes the loader cannot parse; loading returns no entries and logs a warning
  // instead of failing.
  testing::write_file(home.home() / ".config" / "com.halbrik.ovrel" / ".window-state.json", "\xff\xfe");
  EXPECT_TRUE(load_window_states().empty());
  EXPECT_TRUE(logs.contains("shell: window state unreadable"));
}

TEST(WindowGeometryFit, KeepsWhatFitsAndMendsWhatDoesNot) {
  struct Case {
    std::string title;
    std::optional<WindowGeometry> saved;
    WindowGeometry expected;
  };
  // Two side-by-side screens given as x, y, width and height; the second starts at x 1920.
  const std::vector<ScreenRect> screens = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  const WindowGeometry builtin = sized(964, 800);
  // The trailing arguments are the built-in size and a minimum of 964 by 500, so 500 by 300 grows
  // to 964 by 500 and keeps its position. The position is dropped, leaving placement to the
  // system, when no screen shows the window or too little of it is visible. At x -900 a 100-pixel
  // strip stays on screen and the position is kept; at x -980 only 20 pixels remain and it is
  // dropped.
  const std::vector<Case> cases = {
      {"nothing saved: the built-in size, placed by the system", std::nullopt, sized(964, 800)},
      {"saved geometry on the first screen", sized(1200, 700, 40, 30), sized(1200, 700, 40, 30)},
      {"on the second screen", sized(1000, 600, 2000, 100), sized(1000, 600, 2000, 100)},
      {"hanging off an edge but easy to grab", sized(1000, 600, -900, 10), sized(1000, 600, -900, 10)},
      {"on a screen that is gone", sized(1000, 600, 5000, 100), sized(1000, 600)},
      {"barely a sliver on screen", sized(1000, 600, -980, 10), sized(1000, 600)},
      {"below the minimum", sized(500, 300, 40, 30), sized(964, 500, 40, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_geometry(c.saved, builtin, 964, 500, screens), c.expected) << c.title;
  }
}

}  // namespace
}  // namespace ovrel::shell
