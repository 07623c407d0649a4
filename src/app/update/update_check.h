#pragma once

// The update flow behind the start-up check and the menu's "Check for Updates...": check, offer, download,
// verify, install, offer a restart. One flow runs at a time.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/update/installer.h"
#include "app/update/updater.h"
#include "base/version.h"
#include "events/app_handle.h"

namespace ovrel {

enum class UpdateCheckMode {
  Silent,       // at start-up: failures and "up to date" only go to the log
  Interactive,  // from the menu: failures and "up to date" are shown, not logged
};

struct UpdateFlowOptions {
  AppHandle app;                          // dialogs and restart
  boost::asio::any_io_executor executor;  // where the flow's tasks run
  boost::asio::any_io_executor blocking;  // where a package is verified; empty: on `executor`
  UpdaterSettings settings = default_updater_settings();
  std::shared_ptr<Installer> installer = platform_installer();
  std::string current_version = std::string(kAppVersion);
  std::string product_name = "Ovrel";
};

// One per process: its in-flight flag is what keeps a second flow from starting while one runs.
class UpdateFlow {
 public:
  explicit UpdateFlow(UpdateFlowOptions options);

  // Starts a check as a task of its own and returns at once; safe from any thread.
  void check_for_updates(UpdateCheckMode mode);
  // The check itself: ends once the check has ended or "Update Available" is up (its answer, the
  // download and the installation go on in tasks of their own).
  boost::asio::awaitable<void> run_check(UpdateCheckMode mode);

  // From the start of a check until the flow has ended; "Update Ready" open does not count.
  bool in_flight() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrel
