// The program as a user meets it: start, the settings window, Resolume going away and coming back, a
// Resolume too old, a Resolume not there yet, and names that try to be markup.
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "e2e/e2e_fixture.h"

namespace ovrel::testing {
namespace {

namespace bj = boost::json;

const std::string kNotices =
    "[...document.querySelectorAll('[data-sonner-toast]:not([data-removed=\"true\"])')]"
    ".map((t) => t.querySelector('[data-title]').innerText + ' | ' + t.querySelector('[data-description]').innerText)";
const std::string kLostNotice =
    "[\"Connection lost | Disconnected from Resolume. Check that the WebServer is running.\"]";
const std::string kUnsupportedNotice =
    "[\"Unsupported Resolume version | Resolume 7.21.1 is not supported. Ovrel requires Resolume 7.22.0 or later.\"]";

// The Webserver tab as the user reads it: the tab shown, status, address, port and whether Connect is off.
const std::string kWebserverTab =
    "[document.querySelector('[role=tab][aria-selected=true]')?.innerText,"
    " document.getElementById('connection-status').value, document.getElementById('server-address').value,"
    " document.getElementById('server-port').value, document.querySelector('button[type=submit]').disabled]";

// How many rows the browser and the effects panel draw.
const std::string kPanelRows =
    "[document.querySelectorAll('[aria-label=Composition] [role=option]').length,"
    " document.querySelectorAll('[aria-label=Effects] [data-slot=command-item]').length]";

std::string webserver_tab(const std::string& status, std::uint16_t port, bool connect_off) {
  return "[\"Webserver\",\"" + status + "\",\"127.0.0.1\",\"" + std::to_string(port) + "\"," +
         (connect_off ? "true" : "false") + "]";
}

// Names that would run script if a page ever treated them as markup.
const std::vector<std::string> kHostileNames = {
    "<img src=x onerror=\"window.__hit=1\">",
    "\"quoted' </script><script>window.__hit=2</script>",
    std::string(300, 'W'),
    "<svg onload=\"window.__hit=3\"></svg>",
};

void rename_everything(bj::value& composition) {
  std::size_t next = 0;
  auto rename = [&](bj::value& holder) {
    if (bj::value* name = holder.as_object().if_contains("name"); name && name->is_object()) {
      name->as_object()["value"] = kHostileNames[next++ % kHostileNames.size()];
    }
  };
  for (auto& group : composition.as_object()["layergroups"].as_array()) {
    rename(group);
    for (auto& layer : group.as_object()["layers"].as_array()) rename(layer);
  }
  for (auto& layer : composition.as_object()["layers"].as_array()) {
    rename(layer);
    for (auto& clip : layer.as_object()["clips"].as_array()) rename(clip);
  }
}

// One user's session: the checks that carry on from each other, in order.
TEST_F(EndToEnd, StartSettingsDropAndRecovery) {
  ASSERT_NE(fake_.start(free_listen_port()), 0);
  // Resolume answers a second late, so the main page loads while the automatic connection is under way.
  fake_.set_rest_delay(1s);
  write_config(fake_.ws_url());
  launch();
  ASSERT_NE(page(kMainPage), nullptr);
  ASSERT_TRUE(fake_.wait_for_ws_clients(1, 20s));
  fake_.set_rest_delay(0ms);

  // Start: the title names the project, the badge the version.
  EXPECT_TRUE(wait_until([&] { return windows_named("^Ovrel - Default$").size() == 1; }));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('header').innerText.split(/\\s+/).includes('1.1.1')", "true"));
  EXPECT_TRUE(page_shows(kMainPage, kNotices, "[]"));
  screenshot("started");

  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]')?.title", "\"Connected\""));

  // "Settings" in the header, clicked through the X server: one window, on Webserver, connected.
  ASSERT_TRUE(click(kMainPage, css("header button[aria-label=Settings]")));
  ASSERT_NE(page(kSettingsPage), nullptr);
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Connected", fake_.port(), true)));
  screenshot("settings-opened");
  const auto settings = windows_named("^Settings$");
  ASSERT_EQ(settings.size(), 1u);
  const auto main = windows_named("^Ovrel - Default$");
  ASSERT_EQ(main.size(), 1u);
  ASSERT_TRUE(run_and_read({"xdotool", "windowraise", main[0]}));
  ASSERT_TRUE(wait_until([&] { return stacking_order().back() == main[0]; }));
  // Clicked again, the same window comes to the front.
  ASSERT_TRUE(click(kMainPage, css("header button[aria-label=Settings]")));
  EXPECT_TRUE(wait_until([&] { return stacking_order().back() == settings[0]; }));
  EXPECT_EQ(windows_named("^Settings$"), settings);
  EXPECT_TRUE(page_shows(kSettingsPage, "location.pathname + performance.navigation.type", "\"/settings.html0\""));
  screenshot("settings-to-front");

  // Resolume goes away: both windows say so and the settings show it disconnected.
  fake_.refuse_connections(true);
  fake_.drop_clients();
  EXPECT_TRUE(page_shows(kMainPage, kNotices, kLostNotice));
  EXPECT_TRUE(page_shows(kSettingsPage, kNotices, kLostNotice));
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Disconnected", fake_.port(), false)));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]').getAttribute('data-indicator')", "\"disconnected\""));
  screenshot("connection-lost");

  // It comes back: the program reconnects by itself and the notices go in both windows.
  fake_.refuse_connections(false);
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Connected", fake_.port(), true), 30s));
  EXPECT_TRUE(page_shows(kMainPage, kNotices, "[]"));
  EXPECT_TRUE(page_shows(kSettingsPage, kNotices, "[]"));
  screenshot("reconnected");

  // Names that look like markup reach the pages and stay text.
  const auto clients = fake_.ws_clients();
  ASSERT_FALSE(clients.empty());
  const auto pushes = fake_.composition_pushes();
  fake_.modify_composition(rename_everything);
  ASSERT_TRUE(fake_.wait_for_composition_pushes(pushes + 1));
  // A round trip through each page after the push, so the pages have had it.
  EXPECT_TRUE(page_shows(kMainPage, "document.readyState", "\"complete\""));
  EXPECT_TRUE(page_shows(kMainPage, "window.__hit", "undefined"));
  EXPECT_TRUE(page_shows(kSettingsPage, "window.__hit", "undefined"));
  screenshot("hostile-names");
}

TEST_F(EndToEnd, UnsupportedVersionIsNamedInBothWindows) {
  ASSERT_NE(fake_.start(free_listen_port()), 0);
  fake_.set_version(7, 21, 1);
  write_config(fake_.ws_url());
  launch();
  EXPECT_TRUE(page_shows(kMainPage, kNotices, kUnsupportedNotice));
  screenshot("main-refused");

  ASSERT_TRUE(key(kMainPage, "ctrl+comma"));
  ASSERT_NE(page(kSettingsPage), nullptr);
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Disconnected", fake_.port(), false)));
  const auto product_calls = fake_.requests().size();
  ASSERT_TRUE(click(kSettingsPage, css("button[type=submit]")));
  EXPECT_TRUE(wait_until([&] { return fake_.requests().size() > product_calls; }));
  EXPECT_TRUE(page_shows(kSettingsPage, kNotices, kUnsupportedNotice));
  EXPECT_TRUE(page_shows(kMainPage, kNotices, kUnsupportedNotice));
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Disconnected", fake_.port(), false)));
  EXPECT_TRUE(fake_.ws_clients().empty());
  screenshot("settings-refused");
}

TEST_F(EndToEnd, ResolumeAbsentAtStartThenConnect) {
  // A port that was free a moment ago: nothing answers there until the fake starts on it.
  const std::uint16_t port = free_listen_port();
  ASSERT_NE(port, 0);
  write_config("ws://127.0.0.1:" + std::to_string(port) + "/api/v1");
  launch();
  ASSERT_NE(page(kMainPage), nullptr);
  EXPECT_TRUE(wait_until([&] { return stderr_text().find("auto-connect: Cannot reach Resolume") != std::string::npos; }))
      << stderr_text();
  EXPECT_TRUE(page_shows(kMainPage, kNotices, "[]"));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]')?.title", "\"Disconnected\""));
  EXPECT_TRUE(page_shows(kMainPage, kPanelRows, "[0,0]"));

  ASSERT_TRUE(key(kMainPage, "ctrl+comma"));
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Disconnected", port, false)));
  EXPECT_TRUE(page_shows(kSettingsPage, kNotices, "[]"));
  screenshot("absent");

  ASSERT_EQ(fake_.start(port), port);
  ASSERT_TRUE(click(kSettingsPage, css("button[type=submit]")));
  EXPECT_TRUE(fake_.wait_for_ws_clients(1));
  EXPECT_TRUE(page_shows(kSettingsPage, kWebserverTab, webserver_tab("Connected", port, true)));
  EXPECT_TRUE(page_shows(kMainPage, kNotices, "[]"));
  EXPECT_TRUE(page_shows(kMainPage, "document.querySelector('[data-indicator]')?.title", "\"Connected\""));
  EXPECT_TRUE(page_shows(kMainPage, kPanelRows + ".every((n) => n > 0)", "true"));
  screenshot("connected");
}

}  // namespace
}  // namespace ovrel::testing
