/*
 * Builds the menu bar as plain data (four menus of entries made by small factory helpers) and
 * finds an entry by id. Recent project names become ids under kRecentPrefix, which the menu event
 * handler strips again. Check items take their state from the caller's flags, so a rebuild shows
 * the current values.
 */
#include "shell/menu_model.h"

#include <utility>

namespace ovrel::shell {
namespace {

MenuEntry item(std::string_view id, std::string label, std::string accelerator = {}) {
  MenuEntry entry;
  entry.id = std::string(id);
  entry.label = std::move(label);
  entry.accelerator = std::move(accelerator);
  return entry;
}

// A check item starts from a plain item, so it keeps the id and accelerator, then takes the
// caller's state.
MenuEntry check(std::string_view id, std::string label, std::string accelerator, bool checked) {
  MenuEntry entry = item(id, std::move(label), std::move(accelerator));
  entry.kind = MenuEntry::Kind::Check;
  entry.checked = checked;
  return entry;
}

MenuEntry separator() {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Separator;
  return entry;
}

// Standard entries carry an action and no id, so find_menu_entry never returns them.
MenuEntry standard(StandardAction action, std::string label, std::string accelerator) {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Standard;
  entry.action = action;
  entry.label = std::move(label);
  entry.accelerator = std::move(accelerator);
  return entry;
}

MenuEntry open_recent(const std::vector<std::string>& recent_projects) {
  MenuEntry submenu;
  submenu.kind = MenuEntry::Kind::Submenu;
  submenu.label = "Open Recent";
  // Each name is both the label and the id's suffix: for "Show", the id is kRecentPrefix followed
  // by Show, and the handler cuts the prefix off to get the name back.
  for (const auto& name : recent_projects) {
    submenu.children.push_back(item(std::string(kRecentPrefix) + name, name));
  }
  // With no recent projects the submenu still gets a disabled placeholder, so it is never empty.
  if (submenu.children.empty()) {
    MenuEntry placeholder = item(kRecentPlaceholderId, "No Recent Projects");
    placeholder.enabled = false;
    submenu.children.push_back(std::move(placeholder));
  }
  return submenu;
}

const MenuEntry* find_in(const std::vector<MenuEntry>& entries, std::string_view id) {
  for (const auto& entry : entries) {
    // Entries with no id (separators, standard actions and the recent submenu) are skipped, so an
    // empty id never matches. Children are searched before the next sibling, so the first match in
    // depth-first order wins.
    if (!entry.id.empty() && entry.id == id) return &entry;
    if (const MenuEntry* found = find_in(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace

MenuModel build_app_menu(const std::vector<std::string>& recent_projects, bool show_effects, bool show_targets) {
  // macOS's Services, Hide, Hide Others and Show All have no counterpart here and are left out.
  Menu app{"Ovrel",
           {item(kAboutId, "About Ovrel"), item(kCheckForUpdatesId, "Check for Updates..."), separator(),
            item(kOpenSettingsId, "Settings...", "Ctrl+,"), separator(),
            standard(StandardAction::Quit, "Quit", "Ctrl+Q")}};
  Menu file{"File",
            {item(kNewProjectId, "New", "Ctrl+N"), item(kOpenProjectId, "Open...", "Ctrl+O"),
             open_recent(recent_projects), item(kSaveProjectId, "Save", "Ctrl+S"),
             item(kSaveAsId, "Save As...", "Ctrl+Shift+S")}};
  Menu edit{"Edit",
            {standard(StandardAction::Undo, "Undo", "Ctrl+Z"), standard(StandardAction::Redo, "Redo", "Ctrl+Shift+Z"),
             separator(), standard(StandardAction::Cut, "Cut", "Ctrl+X"),
             standard(StandardAction::Copy, "Copy", "Ctrl+C"), standard(StandardAction::Paste, "Paste", "Ctrl+V"),
             standard(StandardAction::SelectAll, "Select All", "Ctrl+A")}};
  Menu view{"View",
            {check(kShowEffectsId, "Show Effects", "Ctrl+E", show_effects),
             check(kShowTargetsId, "Show Targets", "Ctrl+T", show_targets)}};
  return {std::move(app), std::move(file), std::move(edit), std::move(view)};
}

const MenuEntry* find_menu_entry(const MenuModel& model, std::string_view id) {
  for (const auto& menu : model) {
    if (const MenuEntry* found = find_in(menu.entries, id)) return found;
  }
  return nullptr;
}

}  // namespace ovrel::shell
