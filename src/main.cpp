// Ovrel's entry point: the desktop program on wxWidgets and WebKitGTK.
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/update/update_check.h"
#include "shell/app_main.h"
#include "shell/platform/wx_desktop_factory.h"

int main(int argc, char** argv) {
  ovrel::shell::AppMainOptions options;
  options.make_desktop = ovrel::shell::platform::make_wx_desktop;
  // One flow per process; made on first use, once the handle it shows its dialogs through exists.
  struct Updates {
    std::once_flag made;
    std::shared_ptr<ovrel::UpdateFlow> flow;
  };
  auto updates = std::make_shared<Updates>();
  options.check_for_updates = [updates](std::shared_ptr<ovrel::AppState> state,
                                        bool silent) -> boost::asio::awaitable<void> {
    // Test runs set this: the silent check at start would reach the release server.
    if (silent && std::getenv("OVREL_NO_UPDATE_CHECK") != nullptr) co_return;
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::call_once(updates->made, [&] {
      ovrel::UpdateFlowOptions flow_options;
      flow_options.app = state->app;
      flow_options.executor = executor;
      flow_options.blocking = state->blocking;
      updates->flow = std::make_shared<ovrel::UpdateFlow>(std::move(flow_options));
    });
    co_await updates->flow->run_check(silent ? ovrel::UpdateCheckMode::Silent : ovrel::UpdateCheckMode::Interactive);
  };
  return ovrel::shell::app_main(argc, argv, std::move(options));
}
