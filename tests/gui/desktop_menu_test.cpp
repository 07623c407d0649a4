/*
 * Drives the GTK menu bar and the Settings window of the desktop shell through the desktop
 * fixture. The tests check labels, enabled states, accelerators, where clicks go, check marks
 * across rebuilds, and how windows are created. Clicks activate GTK's own menu items and then pump
 * the event loop, so each assertion sees what a user's click would have done. The tests rely on
 * fixture state that open_main sets up, such as the recent list it is given and the recorded
 * switches, dialogs, events and logs.
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/accel.h>

#include "events/host_requests.h"
#include "gui/gui_fixture.h"
#include "shell/menu_model.h"

namespace ovrel::testing {
namespace {

using shell::platform::WebWindow;

// What a click does: GTK flips a check item's mark and wx hands the click to the handler.
void click(wxMenuItem* item) {
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on after
  // a null item.
  ASSERT_NE(item, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(item->GetMenuItem()));
  // A predicate that is never true makes pump_until run the loop for the full 10 ms, which gives
  // the queued click handler time to run.
  pump_until([] { return false; }, std::chrono::milliseconds(10));
}

std::string shown_label(wxMenuItem* item) {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item->GetMenuItem()));
  // A null label from GTK becomes an empty string, so the comparison below never dereferences it.
  return label != nullptr ? label : "";
}

class DesktopMenu : public DesktopFixture {};

TEST_F(DesktopMenu, OpenRecentShowsTheNamesExactly) {
  struct Case {
    std::vector<std::string> recent;
    std::vector<std::string> labels;  // of Open Recent's items, in order
    bool enabled;
  };
  // The empty list must show one disabled placeholder. The second case uses an underscore, an
  // ampersand and a doubled ampersand, which both toolkits can read as mnemonic markers, to prove
  // that every name comes through unaltered and enabled.
  const std::vector<Case> cases = {
      {{}, {"No Recent Projects"}, false},
      {{"save_as", "Rock & Roll", "A_B && C"}, {"save_as", "Rock & Roll", "A_B && C"}, true},
  };
  open_main();
  for (const auto& c : cases) {
    // Each case installs a freshly built menu, so nothing from an earlier case is left behind.
    desktop_->install_menu(shell::build_app_menu(c.recent, true, true));
    wxMenuBar* bar = desktop_->window("main")->GetMenuBar();
    wxMenuItem* file_new = desktop_->menu_item(shell::kNewProjectId);
    ASSERT_NE(file_new, nullptr);
    wxMenuItem* recent = nullptr;
    // Open Recent is taken to be the submenu inside the menu that holds New Project. The loop
    // keeps overwriting recent, so the last submenu found wins.
    for (auto* item : file_new->GetMenu()->GetMenuItems()) {
      if (item->IsSubMenu()) recent = item;
    }
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->GetItemLabelText().utf8_string(), "Open Recent");
    std::vector<std::string> labels;
    std::vector<std::string> native;
    for (auto* item : recent->GetSubMenu()->GetMenuItems()) {
      labels.push_back(item->GetItemLabelText().utf8_string());
      native.push_back(shown_label(item));
      EXPECT_EQ(item->IsEnabled(), c.enabled);
    }
    EXPECT_EQ(labels, c.labels);
    // GTK shows its label text as written: no mnemonic eats a character.
    std::vector<std::string> expected_native;
    // The raw GTK text doubles each underscore so that it displays as written. For example, "A_B
    // && C" is expected as "A__B && C", and ampersands are left alone.
    for (const auto& l : c.labels) {
      std::string gtk;
      for (char ch : l) gtk += ch == '_' ? std::string("__") : std::string(1, ch);
      expected_native.push_back(gtk);
    }
    EXPECT_EQ(native, expected_native);
    // The bar keeps four menus whatever the recent list holds.
    EXPECT_EQ(bar->GetMenuCount(), 4u);
  }
}

TEST_F(DesktopMenu, ClicksReachTheirActions) {
  struct Case {
    std::string id;                     // clicked item, or an id posted straight to the handler
    std::vector<std::string> switched;  // names the switch was asked for
    std::vector<std::string> dialogs;
    std::size_t file_dialogs;
  };
  // Ids with no item ("recent:", "recent_placeholder" while recent names exist, and
  // "no_such_item") are posted straight to handle_menu_event. The empty name still reaches the
  // switch, and the failure logged from it is what the check after the loop waits for.
  const std::vector<Case> cases = {
      {"recent:save_as", {"save_as"}, {}, 0},
      {"recent:Rock & Roll", {"Rock & Roll"}, {}, 0},
      {"recent:", {""}, {}, 0},
      {"about_ovrel", {}, {"About Ovrel / Ovrel v1.1.1"}, 0},
      {"save_as", {}, {}, 1},
      {"recent_placeholder", {}, {}, 0},
      {"no_such_item", {}, {}, 0},
  };
  LogCapture logs("info");
  open_main({"save_as", "Rock & Roll"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Counts taken before each case let the checks look only at what this case added.
    const auto switched_before = switched().size();
    const auto dialogs_before = dialogs_->shown().size();
    if (wxMenuItem* item = desktop_->menu_item(c.id)) {
      click(item);
    } else {
      shell::handle_menu_event(menu_, c.id);
    }
    const std::size_t dialogs_expected = c.dialogs.size() + c.file_dialogs;
    // This waits until at least the expected switches and dialogs have arrived. The fixed 200 ms
    // wait that follows then lets any surplus show up before the exact comparisons.
    EXPECT_TRUE(pump_until([&] {
      return switched().size() >= switched_before + c.switched.size() &&
             dialogs_->shown().size() >= dialogs_before + dialogs_expected;
    }));
    // Room for anything that should not have happened to show up.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    const auto all_switches = switched();
    std::vector<std::string> names(all_switches.begin() + static_cast<long>(switched_before), all_switches.end());
    EXPECT_EQ(names, c.switched);
    std::vector<std::string> messages;
    std::size_t files = 0;
    auto shown = dialogs_->shown();
    // Message dialogs are joined as "title / text" to match the expected strings, and every other
    // kind of dialog is counted as a file dialog.
    for (auto i = dialogs_before; i < shown.size(); ++i) {
      if (shown[i].kind == FakeDialogs::Kind::Message) {
        messages.push_back(shown[i].message.title + " / " + shown[i].message.text);
      } else {
        ++files;
      }
    }
    EXPECT_EQ(messages, c.dialogs);
    EXPECT_EQ(files, c.file_dialogs);
  }
  // The failed switch to the empty name is only logged, and it may be logged later, hence the
  // wait. The first such line must give the empty-name reason.
  EXPECT_TRUE(pump_until([&] { return logs.contains("menu: switch project failed"); }));
  EXPECT_NE(logs.lines_containing("menu: switch project failed")[0].find("Project name cannot be empty"),
            std::string::npos);
}

TEST_F(DesktopMenu, ViewTogglesEmitTheirFlagAndKeepTheirMarks) {
  struct Case {
    std::string_view id;
    std::string event;
  };
  // Both marks start checked. The first click clears a mark and the second restores it, and each
  // click emits its flag's new state as text, "false" and then "true".
  const std::vector<Case> cases = {{shell::kShowEffectsId, "ovrel:toggle-effects"},
                                   {shell::kShowTargetsId, "ovrel:toggle-target-list"}};
  open_main();
  for (const auto& c : cases) {
    // Calling take() first discards events left over from opening the window.
    events_->take();
    click(desktop_->menu_item(c.id));
    EXPECT_FALSE(desktop_->menu_item(c.id)->IsChecked());
    click(desktop_->menu_item(c.id));
    EXPECT_TRUE(desktop_->menu_item(c.id)->IsChecked());
    std::vector<RecordingEventSink::Event> expected = {{c.event, "false"}, {c.event, "true"}};
    EXPECT_EQ(events_->take(), expected) << c.event;
  }
}

// The rebuilt menu must take its marks from the shared state and not from defaults. The effects
// mark stays cleared, and the untouched targets mark stays checked.
TEST_F(DesktopMenu, ARebuildAfterTogglesShowsTheToggledMarks) {
  open_main();
  click(desktop_->menu_item(shell::kShowEffectsId));
  ASSERT_FALSE(state_->show_effects.load());
  // What creating a project ends with.
  rebuild_pumping();
  EXPECT_FALSE(desktop_->menu_item(shell::kShowEffectsId)->IsChecked());
  EXPECT_TRUE(desktop_->menu_item(shell::kShowTargetsId)->IsChecked());
}

TEST_F(DesktopMenu, ARebuildShowsTheRecentListOfTheSettings) {
  open_main();
  // The recent list is changed only in the settings, under the config write lock, on the runtime,
  // and block_on waits until that is done. Only the rebuild brings the names into the menu, and
  // with them present the placeholder is gone.
  runtime::block_on(runtime_, [](std::shared_ptr<AppState> state) -> boost::asio::awaitable<void> {
    auto config = co_await state->config->write();
    config->recent_projects = {"Gig", "Live"};
  }(state_));
  rebuild_pumping();
  ASSERT_NE(desktop_->menu_item("recent:Gig"), nullptr);
  ASSERT_NE(desktop_->menu_item("recent:Live"), nullptr);
  EXPECT_EQ(desktop_->menu_item(shell::kRecentPlaceholderId), nullptr);
}

TEST_F(DesktopMenu, KeysOfTheItems) {
  struct Case {
    std::string_view id;
    std::string accelerator;
  };
  // About has no key, so an empty string is expected, which is what a null GetAccel yields below.
  const std::vector<Case> cases = {{shell::kOpenSettingsId, "Ctrl+,"},    {shell::kNewProjectId, "Ctrl+N"},
                                   {shell::kSaveAsId, "Ctrl+Shift+S"},     {shell::kShowEffectsId, "Ctrl+E"},
                                   {shell::kShowTargetsId, "Ctrl+T"},      {shell::kAboutId, ""}};
  open_main();
  for (const auto& c : cases) {
    wxMenuItem* item = desktop_->menu_item(c.id);
    ASSERT_NE(item, nullptr) << c.id;
    // GetAccel returns a new entry that the caller owns, hence the delete after the check.
    wxAcceleratorEntry* accel = item->GetAccel();
    EXPECT_EQ(accel != nullptr ? accel->ToString().utf8_string() : std::string(), c.accelerator) << c.id;
    delete accel;
  }
  // Quit uses the stock wxID_EXIT rather than a shell id, so it is looked up through the bar.
  wxMenuItem* quit = desktop_->window("main")->GetMenuBar()->FindItem(wxID_EXIT);
  ASSERT_NE(quit, nullptr);
  wxAcceleratorEntry* accel = quit->GetAccel();
  ASSERT_NE(accel, nullptr);
  EXPECT_EQ(accel->ToString().utf8_string(), "Ctrl+Q");
  delete accel;
}

class SettingsWindow : public DesktopFixture {};

// Clicking twice must still leave two windows in all, main and a single settings window. That
// window has a fixed 650 by 850 client size, cannot be resized and stays on top. Focus arrives
// later through the loop, hence the pump.
TEST_F(SettingsWindow, TwiceGivesOneFocusedWindowThatStaysOnTop) {
  open_main();
  click(desktop_->menu_item(shell::kOpenSettingsId));
  click(desktop_->menu_item(shell::kOpenSettingsId));
  EXPECT_EQ(desktop_->window_count(), 2u);
  WebWindow* settings = desktop_->window("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetTitle().utf8_string(), "Settings");
  EXPECT_EQ(settings->GetClientSize(), wxSize(650, 850));
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(settings->GetHandle())));
  EXPECT_TRUE(settings->HasFlag(wxSTAY_ON_TOP));
  EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() != nullptr && wxGetTopLevelParent(wxWindow::FindFocus()) == settings; }));
}

TEST_F(SettingsWindow, ClosedAndReopenedItHasItsBuiltInSize) {
  open_main();
  ASSERT_TRUE(host_->show_settings_window().ok());
  // Resizing before closing shows that a reopened window does not keep the old size.
  desktop_->window("settings")->SetClientSize(700, 900);
  desktop_->window("settings")->Close();
  ASSERT_TRUE(pump_until([&] { return desktop_->window("settings") == nullptr; }));
  ASSERT_TRUE(host_->show_settings_window().ok());
  ASSERT_NE(desktop_->window("settings"), nullptr);
  EXPECT_EQ(desktop_->window("settings")->GetClientSize(), wxSize(650, 850));
}

TEST_F(SettingsWindow, AWindowThatCannotBeMadeIsReportedInADialog) {
  open_main();
  // From here on every window creation fails. The error must come back as one message dialog
  // titled Settings, with the factory's text appended, and no window must be left behind.
  desktop_->set_window_factory([](const shell::WindowLayout&, const shell::WindowGeometry&) -> Result<void> {
    return AppError::internal("no room for windows");
  });
  click(desktop_->menu_item(shell::kOpenSettingsId));
  EXPECT_EQ(dialogs_->messages(), std::vector<std::string>{"Settings / Failed to open Settings window: no room for windows"});
  EXPECT_EQ(desktop_->window("settings"), nullptr);
}

TEST_F(SettingsWindow, ARequestFromTheRuntimeOpensItOnTheMainThread) {
  open_main();
  // The request is made from a runtime coroutine, not the main thread, and its result is ignored
  // because only the effect matters. The window appears only once the main loop runs, hence the
  // pump.
  runtime::block_on(runtime_, [](std::shared_ptr<HostActions> host) -> boost::asio::awaitable<void> {
    (void)host->show_settings_window();
    co_return;
  }(host_));
  EXPECT_TRUE(pump_until([&] { return desktop_->window("settings") != nullptr; }));
}

}  // namespace
}  // namespace ovrel::testing
