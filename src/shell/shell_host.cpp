/*
 * Defines the fixed layouts of the main and Settings windows. It also holds ShellHost, which ties
 * the desktop to the application state. rebuild_menu reads the recent-project list from the config
 * on the host's executor, then posts the menu install to the desktop. Settings is opened on the
 * main thread, and any failure is reported through the dialogs. restart sets the restart flag and
 * then asks the desktop to quit.
 */
#include "shell/shell_host.h"

#include <string>
#include <utility>
#include <vector>

#include "events/host_requests.h"
#include "logging/logger.h"
#include "runtime/task.h"

namespace ovrel::shell {

// The minimum width equals the opening width of 964, so the main window can grow wider but never
// narrower; it can shrink in height down to 500.
WindowLayout main_window_layout() {
  WindowLayout layout;
  layout.label = "main";
  layout.url = "ovrel://localhost/index.html";
  layout.title = "Ovrel";
  layout.width = 964;
  layout.height = 800;
  layout.min_width = 964;
  layout.min_height = 500;
  return layout;
}

// Fixed at 650 by 850 and kept above other windows; no minimum size is set since it cannot be
// resized.
WindowLayout settings_window_layout() {
  WindowLayout layout;
  layout.label = "settings";
  layout.url = "ovrel://localhost/settings.html";
  layout.title = "Settings";
  layout.width = 650;
  layout.height = 850;
  layout.resizable = false;
  layout.always_on_top = true;
  return layout;
}

ShellHost::ShellHost(std::shared_ptr<Desktop> desktop, std::shared_ptr<Dialogs> dialogs,
                     boost::asio::any_io_executor executor)
    : desktop_(std::move(desktop)), dialogs_(std::move(dialogs)), executor_(std::move(executor)) {}

// Held as weak_ptr so the host does not keep AppState alive. It is guarded because rebuild_menu
// reads it from other threads.
void ShellHost::attach(std::weak_ptr<AppState> state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void ShellHost::rebuild_menu(std::function<void()> done) {
  std::shared_ptr<AppState> state;
  {
    std::lock_guard lock(mutex_);
    // The lock is released before spawning. A null state (never attached, or already destroyed)
    // gives an empty recent list and shows both effects and targets.
    state = state_.lock();
  }
  runtime::spawn(executor_, [state, desktop = desktop_, done = std::move(done)]() -> boost::asio::awaitable<void> {
    std::vector<std::string> recent;
    if (state) {
      auto config = co_await state->config->read();
      recent = config->recent_projects;
    }
    // The menu is installed through post, and done runs only after install_menu returns.
    desktop->post([state, desktop, recent = std::move(recent), done] {
      const bool effects = state ? state->show_effects.load() : true;
      const bool targets = state ? state->show_targets.load() : true;
      desktop->install_menu(build_app_menu(recent, effects, targets));
      if (done) done();
    });
  });
}

// The error dialog is an addition: the failure is still returned to the caller.
Result<void> ShellHost::open_settings() {
  Result<void> opened = desktop_->open_window(settings_window_layout());
  if (!opened) {
    AppHandle app;
    app.dialogs = dialogs_;
    show_error_dialog(app, "Settings", "Failed to open Settings window: " + opened.error().message());
  }
  return opened;
}

Result<void> ShellHost::show_settings_window() {
  if (desktop_->on_main_thread()) return open_settings();
  // Off the main thread the call returns success at once, and a later failure only appears in the
  // dialog. The lambda captures this, so the host must outlive the posted work.
  desktop_->post([this] { (void)open_settings(); });
  return {};
}

void ShellHost::restart() {
  OVREL_LOG_INFO("ovrel::shell", "shell: restarting");
  // Set before quit, so the flag is already true once the desktop stops.
  restart_.store(true);
  desktop_->quit();
}

}  // namespace ovrel::shell
