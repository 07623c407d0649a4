// The real program with one thing added for the exit test: right after start-up it changes a Control
// (leaving its auto-save pending), logs OVREL_PROBE_LINES lines, and sends itself SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/app_state.h"
#include "logging/logger.h"
#include "runtime/block_on.h"
#include "shell/app_main.h"
#include "shell/platform/wx_desktop_factory.h"
#include "storage/persistence_worker.h"

namespace {

boost::asio::awaitable<void> change_a_control(std::shared_ptr<ovrel::AppState> state) {
  {
    auto controls = co_await state->project.controls->write();
    ovrel::Control control;
    control.id = "5d0c1f7e-2b4a-4c1e-9a53-7f2e8c9d0a11";
    control.name = "Changed just before exit";
    control.effect_uri = "effect:///video/Blur";
    controls->push_back(control);
  }
  ovrel::request_autosave(*state->autosave_tx);
}

}  // namespace

int main(int argc, char** argv) {
  ovrel::shell::AppMainOptions options;
  options.make_desktop = ovrel::shell::platform::make_wx_desktop;
  options.after_start = [](const std::shared_ptr<ovrel::AppState>& state) {
    const char* lines = std::getenv("OVREL_PROBE_LINES");
    ovrel::runtime::Runtime helper(1, 1);
    helper.start();
    ovrel::runtime::block_on(helper, change_a_control(state));
    helper.stop();
    const int count = lines != nullptr ? std::atoi(lines) : 0;
    for (int i = 0; i < count; ++i) OVREL_LOG_INFO("ovrel::probe", "probe line", ("n", i));
    if (std::getenv("OVREL_PROBE_NO_SIGNAL") == nullptr) ::kill(::getpid(), SIGTERM);
  };
  return ovrel::shell::app_main(argc, argv, std::move(options));
}
