// Ovrel's entry point. Until the desktop host is in place it runs headless: logging, the start-up of the
// shared state and the workers, and the automatic connection to the configured Resolume, until it is
// interrupted. Events meant for the windows go to the log.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "base/paths.h"
#include "base/version.h"
#include "logging/logger.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "storage/persistence_files.h"

namespace {

// Without windows, events are shown in the log.
class LoggingEventSink : public ovrel::EventSink {
 public:
  ovrel::Result<void> emit(std::string_view event, std::string payload_json) override {
    OVREL_LOG_INFO("ovrel", "event", ("name", event), ("payload", ovrel::log::truncate_utf8(payload_json, 200)));
    return {};
  }
};

}  // namespace

int main() {
  using namespace ovrel;
  // Wait for these on this thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto guard = log::init_logging_or_report(persistence::logs_dir());
  log::log_session_banner();
  OVREL_LOG_INFO("ovrel", fmt::format("Ovrel v{} starting", kAppVersion));

  runtime::Runtime rt;
  rt.start();
  AppHandle app{std::make_shared<LoggingEventSink>(), nullptr};
  auto state = runtime::block_on(rt, init_app_state(app, rt.executor(), rt.blocking_executor()));
  {
    auto config = runtime::block_on(rt, state->config->read());
    auto name = runtime::block_on(rt, state->project.name->read());
    std::printf("Ovrel: Resolume at %s, active project \"%s\"; Ctrl+C ends.\n", config->resolume_url.c_str(),
                name->c_str());
  }
  runtime::block_on(rt, auto_connect(state));

  int received = 0;
  sigwait(&stop_signals, &received);
  OVREL_LOG_INFO("ovrel", "Ovrel stopping");
  runtime::block_on(rt, shutdown_app_state(state));
  state.reset();
  rt.stop();
  return 0;
}
