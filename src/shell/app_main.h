#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "shell/desktop.h"
#include "shell/project_actions.h"

// The program's run from entry to exit: logging, the desktop, the shared state, the main window and menu,
// the event loop, and one orderly end however the loop ended.
namespace ovrel::shell {

// Opens the window system; fails (with the reason) when no display can be reached. Dialog completions
// are run on `completions`.
using DesktopFactory =
    std::function<Result<std::shared_ptr<Desktop>>(int& argc, char** argv, boost::asio::any_io_executor completions)>;

// The update check: interactive (silent false) from the menu, silent once after start.
using UpdateCheck = std::function<boost::asio::awaitable<void>(std::shared_ptr<AppState> state, bool silent)>;

struct AppMainOptions {
  DesktopFactory make_desktop;
  // Without one, "Check for Updates..." does nothing and no check runs at start.
  UpdateCheck check_for_updates;
  // Called on the main thread once start-up is done, before the loop runs.
  std::function<void(const std::shared_ptr<AppState>&)> after_start;
};

// Gives the process's exit status: the loop's exit code, or 1 when the desktop or the main window could
// not be made ("error while running Ovrel: {}" on standard error).
int app_main(int argc, char** argv, AppMainOptions options);

}  // namespace ovrel::shell
