#pragma once

// The real program against the fake Resolume on the tests' X server: one fresh HOME per test, the pages
// reached through WebKit's remote inspector, input through XTEST, a screenshot after every step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/fake_resolume.h"
#include "support/temp_home.h"
#include "support/web_inspector.h"

namespace ovrel::testing {

// A page as the tests point at it: the window's X title and the page's file.
struct PageRef {
  std::string window;  // "main" or "settings"
  std::string file;    // "/index.html" or "/settings.html"
  std::string title_pattern;
};

// A rectangle of the screen in pixels, as the X server places it.
struct ScreenBox {
  double left = 0, top = 0, width = 0, height = 0;
  double centre_x() const { return left + width / 2; }
  double centre_y() const { return top + height / 2; }
};

// Pixels read back from the X server, 0xRRGGBB, row by row from the top left.
struct ScreenPixels {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>((y - top) * width + (x - left))]; }
};

// Where two reads of the same rectangle differ by more than `tolerance` in a channel (0 to 255), for a
// failure's message: "" when they do not.
std::string difference(const ScreenPixels& before, const ScreenPixels& after, int tolerance = 0);

inline const PageRef kMainPage{"main", "/index.html", "^Ovrel( - .*)?$"};
inline const PageRef kSettingsPage{"settings", "/settings.html", "^Settings$"};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // config.json pointing at this WebSocket address.
  void write_config(const std::string& resolume_url);
  void launch();
  // SIGKILL, as a crash; the pages' connections go with it.
  void kill_program();

  // The page, connected once it shows its file and has finished loading; nullptr when that did not happen.
  InspectorPage* page(const PageRef& ref, std::chrono::milliseconds limit = 20s);
  // Polls `expression` in the page until its JSON equals `expected`; the last value otherwise.
  ::testing::AssertionResult page_shows(const PageRef& ref, const std::string& expression, const std::string& expected,
                                        std::chrono::milliseconds limit = 15s);
  // Whether the page's visible text holds `text`, polled.
  ::testing::AssertionResult page_has_text(const PageRef& ref, const std::string& text,
                                           std::chrono::milliseconds limit = 15s);

  // X ids of the visible windows with that title, in stacking order (lowest first).
  std::vector<std::string> windows_named(const std::string& title_pattern);
  std::vector<std::string> stacking_order();
  // `element` is an expression giving a DOM element (see css()). Its centre on the screen, scrolled into view.
  std::optional<std::pair<int, int>> screen_point(const PageRef& ref, const std::string& element, std::string& why);
  // Where the element's box lies on the screen, scrolled into view unless told not to (scrolling has the page
  // look at what it shows again, which could mend the very picture a test reads).
  std::optional<ScreenBox> screen_box(const PageRef& ref, const std::string& element, std::string& why,
                                      bool scroll_into_view = true);
  // What the screen shows in the whole pixels that cover `box`, read through the X server.
  std::optional<ScreenPixels> read_screen(const ScreenBox& box);
  // Moves the pointer onto the centre of the element and clicks there, through the X server; the element is
  // scrolled into view first unless told not to.
  ::testing::AssertionResult click(const PageRef& ref, const std::string& element, int clicks = 1,
                                   bool scroll_into_view = true);
  // Presses on one element, moves in small steps onto the other and releases there.
  ::testing::AssertionResult drag(const PageRef& ref, const std::string& from, const std::string& to);
  ::testing::AssertionResult key(const PageRef& ref, const std::string& keys);

  // Saves a PNG of the whole screen named after the step and lists it in the output.
  void screenshot(const std::string& step);

  std::string stderr_text() const;
  std::string log_text() const;

  TempHome home_;
  FakeResolume fake_;
  std::uint16_t inspector_port_ = 0;
  std::unique_ptr<ChildProcess> ovrel_;
  std::map<std::string, std::unique_ptr<InspectorPage>> pages_;
  std::map<std::string, std::string> page_sockets_;
  std::map<std::string, std::vector<std::string>> old_console_;  // lines of pages already let go
  int step_ = 0;
  void* display_ = nullptr;  // the X connection screen reads go through, opened on the first
  std::vector<std::string> shots_;
};

// Notes when the Reload icon turns, so that the end of a sync is told from a sync not yet begun.
inline const std::string kWatchSpin =
    "(() => { const icon = document.querySelector('[data-slot=reload-icon]'); window.__spun = false;"
    " if (!window.__spinWatch) { window.__spinWatch = new MutationObserver(() => { if (icon.style.transform)"
    " window.__spun = true; }); window.__spinWatch.observe(icon, { attributes: true, attributeFilter: ['style'] }); }"
    " return true; })()";
inline const std::string kSpinDone =
    "window.__spun && document.querySelector('[data-slot=reload-icon]').style.transform === ''";
// Notes the status indicator's states from now on, so that the end of a composition's arrival is told from
// one not yet begun.
inline const std::string kWatchIndicator =
    "(() => { window.__indicators = []; const note = () => { const now = document.querySelector('[data-indicator]')"
    "?.getAttribute('data-indicator'); if (window.__indicators.at(-1) !== now) window.__indicators.push(now); };"
    " if (!window.__indicatorWatch) { window.__indicatorWatch = new MutationObserver(() => window.__noteIndicator());"
    " window.__indicatorWatch.observe(document.body, { subtree: true, childList: true, attributes: true,"
    " attributeFilter: ['data-indicator'] }); } window.__noteIndicator = note; note(); return true; })()";
inline const std::string kReceived =
    "window.__indicators.includes('receiving') && window.__indicators.at(-1) === 'connected'";

// The expression of the first element matching a CSS selector.
inline std::string css(const std::string& selector) { return "document.querySelector(" + js_string(selector) + ")"; }

// A TCP port of 127.0.0.1 free at the moment of asking, for a server to listen on (the fake Resolume, the
// program's inspector), outside the range the kernel hands out to outgoing connections.
std::uint16_t free_listen_port();

}  // namespace ovrel::testing
