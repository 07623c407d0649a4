#include "shell/menu_events.h"

#include <string>
#include <utility>

#include "base/version.h"
#include "events/host_requests.h"
#include "logging/logger.h"
#include "runtime/task.h"
#include "shell/menu_model.h"

namespace ovrel::shell {
namespace {

template <class Action>
void start(const MenuEventContext& context, Action action) {
  runtime::spawn(context.executor, [actions = context.actions, action = std::move(action)] { return action(actions); });
}

// The flag changes on the main thread, where rebuilds read it too, so a check mark and its flag never part.
void toggle(const MenuEventContext& context, std::atomic<bool>& flag, std::string_view event) {
  const bool now = !flag.load();
  flag.store(now);
  (void)emit_event(context.state->app, event, now ? "true" : "false");
}

}  // namespace

void handle_menu_event(const MenuEventContext& context, std::string_view id) {
  if (id == kAboutId) {
    MessageDialog about;
    about.title = "About Ovrel";
    about.text = "Ovrel v" + std::string(kAppVersion);
    about.kind = MessageKind::Info;
    if (context.actions.app.dialogs) context.actions.app.dialogs->show_message(std::move(about), [](auto) {});
  } else if (id == kCheckForUpdatesId) {
    if (context.check_for_updates) context.check_for_updates();
  } else if (id == kOpenSettingsId) {
    // Opens or focuses the window; a failure is the host's error dialog.
    if (context.actions.app.host) (void)context.actions.app.host->show_settings_window();
  } else if (id == kNewProjectId) {
    start(context, [](ProjectActionContext actions) { return menu_new_project(std::move(actions)); });
  } else if (id == kOpenProjectId) {
    start(context, [](ProjectActionContext actions) { return menu_open_project(std::move(actions)); });
  } else if (id == kSaveProjectId) {
    start(context, [](ProjectActionContext actions) { return menu_save_project(std::move(actions)); });
  } else if (id == kSaveAsId) {
    start(context, [](ProjectActionContext actions) { return menu_save_as(std::move(actions)); });
  } else if (id == kShowEffectsId) {
    toggle(context, context.state->show_effects, "ovrel:toggle-effects");
  } else if (id == kShowTargetsId) {
    toggle(context, context.state->show_targets, "ovrel:toggle-target-list");
  } else if (id.substr(0, kRecentPrefix.size()) == kRecentPrefix) {
    // Also with nothing after the prefix: the switch refuses the empty name itself.
    std::string name(id.substr(kRecentPrefix.size()));
    start(context, [name = std::move(name)](ProjectActionContext actions) {
      return menu_switch_recent(std::move(actions), name);
    });
  }
}

}  // namespace ovrel::shell
