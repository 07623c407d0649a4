#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.h"
#include "events/host_actions.h"
#include "shell/desktop.h"

// The host's answers to the core's requests: the menu rebuild, the settings window, restart.
namespace ovrel::shell {

class ShellHost : public HostActions {
 public:
  // `dialogs` shows the failure of the settings window.
  ShellHost(std::shared_ptr<Desktop> desktop, std::shared_ptr<Dialogs> dialogs, boost::asio::any_io_executor executor);

  // The state whose settings and flags the menu shows; until then a rebuild shows an empty recent list.
  void attach(std::weak_ptr<AppState> state);

  // Copies the recent list on the runtime, then builds and installs the menu on the main thread, reading
  // the view flags there, so a click between the two cannot part a check mark from its flag.
  void rebuild_menu(std::function<void()> done) override;
  // On the main thread it opens (or focuses) the window at once and gives the failure; from elsewhere it
  // posts the opening. Either way a failure is shown as "Settings" / "Failed to open Settings window: {}".
  Result<void> show_settings_window() override;
  void restart() override;

  bool restart_requested() const { return restart_.load(); }

 private:
  Result<void> open_settings();

  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Dialogs> dialogs_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::weak_ptr<AppState> state_;
  std::atomic<bool> restart_{false};
};

}  // namespace ovrel::shell
