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
  // Moves the pointer onto the centre of the element and clicks there, through the X server.
  ::testing::AssertionResult click(const PageRef& ref, const std::string& element, int clicks = 1);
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
  std::vector<std::string> shots_;
};

// The expression of the first element matching a CSS selector.
inline std::string css(const std::string& selector) { return "document.querySelector(" + js_string(selector) + ")"; }

// A TCP port of 127.0.0.1 free at the moment of asking, for a server to listen on (the fake Resolume, the
// program's inspector), outside the range the kernel hands out to outgoing connections.
std::uint16_t free_listen_port();

}  // namespace ovrel::testing
