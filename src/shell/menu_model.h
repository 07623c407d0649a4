#pragma once

#include <string>
#include <string_view>
#include <vector>

// The native menu as data: what the menu bar holds for a list of recent projects and the two view flags.
// The platform layer turns it into real menus; tests read it as it is.
namespace ovrel::shell {

// Fixed ids that a click hands to handle_menu_event.
inline constexpr std::string_view kAboutId = "about_ovrel";
inline constexpr std::string_view kCheckForUpdatesId = "check_for_updates";
inline constexpr std::string_view kOpenSettingsId = "open_settings";
inline constexpr std::string_view kNewProjectId = "new_project";
inline constexpr std::string_view kOpenProjectId = "open_project";
inline constexpr std::string_view kSaveProjectId = "save_project";
inline constexpr std::string_view kSaveAsId = "save_as";
inline constexpr std::string_view kShowEffectsId = "show_effects";
inline constexpr std::string_view kShowTargetsId = "show_targets";
inline constexpr std::string_view kRecentPlaceholderId = "recent_placeholder";
// An Open Recent item's id: this prefix and the project's name.
inline constexpr std::string_view kRecentPrefix = "recent:";

// Items whose behaviour the platform supplies: the editing commands act on the focused web view, Quit ends
// the program.
enum class StandardAction { None, Undo, Redo, Cut, Copy, Paste, SelectAll, Quit };

struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu, Standard };

  Kind kind = Kind::Item;
  std::string id;           // empty for separators, submenus and standard items
  std::string label;        // shown exactly as written: no mnemonic markers
  std::string accelerator;  // "Ctrl+Shift+S" ("Ctrl" is Command on macOS); empty for none
  bool checked = false;
  bool enabled = true;
  StandardAction action = StandardAction::None;
  std::vector<MenuEntry> children;  // a submenu's entries
};

struct Menu {
  std::string title;
  std::vector<MenuEntry> entries;
};

using MenuModel = std::vector<Menu>;

// The application menu (named after the product), File, Edit and View. Open Recent lists the names in
// order, or holds one disabled "No Recent Projects".
MenuModel build_app_menu(const std::vector<std::string>& recent_projects, bool show_effects, bool show_targets);

// The entry with this id anywhere in the model, or nullptr.
const MenuEntry* find_menu_entry(const MenuModel& model, std::string_view id);

}  // namespace ovrel::shell
