#include "shell/app_main.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/page_assets.h"
#include "app/shutdown.h"
#include "base/version.h"
#include "logging/logger.h"
#include "resolume/connection.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/menu_events.h"
#include "shell/shell_host.h"
#include "storage/persistence_files.h"
#include "storage/persistence_worker.h"

namespace ovrel::shell {
namespace {

constexpr std::string_view kTarget = "ovrel::shell";

void report_run_failure(const std::string& reason) {
  std::fprintf(stderr, "error while running Ovrel: %s\n", reason.c_str());
  std::fflush(stderr);
}

// The one orderly end of the core, run after the event loop whatever ended it (Quit, the last window,
// SIGTERM, SIGINT): the application's own shutdown (connection, state worker, pending auto-save), then the
// runtime stops.
void shutdown_core(runtime::Runtime& rt, const std::shared_ptr<AppState>& state) {
  if (state) runtime::block_on(rt, shutdown_app_state(state));
  rt.stop();
}

// Answers ovrel-thumb once the state exists and a handler was given; 404 until then.
class ThumbnailScheme {
 public:
  void set(SchemeHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void handle(SchemeRequest request, SchemeResponder respond) {
    SchemeHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) {
      SchemeResponse missing;
      missing.status = 404;
      respond(std::move(missing));
      return;
    }
    handler(std::move(request), std::move(respond));
  }

 private:
  std::mutex mutex_;
  SchemeHandler handler_;
};

boost::asio::awaitable<std::vector<std::string>> recent_projects(std::shared_ptr<AppState> state) {
  auto config = co_await state->config->read();
  co_return config->recent_projects;
}

SwitchProject switch_not_available() {
  return [](std::string) -> boost::asio::awaitable<Result<void>> {
    co_return AppError::internal("project switching is not available");
  };
}

}  // namespace

int app_main(int argc, char** argv, AppMainOptions options) {
  std::optional<log::LogGuard> guard = log::init_logging_or_report(persistence::logs_dir());
  log::log_session_banner();
  OVREL_LOG_INFO("ovrel", fmt::format("Ovrel v{} starting", kAppVersion));

  runtime::Runtime rt;
  rt.start();
  Result<std::shared_ptr<Desktop>> made = options.make_desktop(argc, argv, rt.executor());
  if (!made) {
    report_run_failure(made.error().message());
    rt.stop();
    return 1;
  }
  std::shared_ptr<Desktop> desktop = std::move(*made);
  auto host = std::make_shared<ShellHost>(desktop, desktop, rt.executor());
  AppHandle app{desktop, desktop, host, desktop};

  auto thumbnails = std::make_shared<ThumbnailScheme>();
  desktop->register_scheme("ovrel", [](SchemeRequest request, SchemeResponder respond) {
    respond(serve_page_asset(request));
  });
  desktop->register_scheme("ovrel-thumb", [thumbnails](SchemeRequest request, SchemeResponder respond) {
    thumbnails->handle(std::move(request), std::move(respond));
  });
  // The pages' commands are wired through here by a later step; until then their messages are dropped.
  desktop->set_page_message_handler([](const std::string& window, std::string text) {
    OVREL_LOG_DEBUG(kTarget, "shell: page message dropped", ("window", window), ("text", log::truncate_utf8(text, 200)));
  });

  // Nothing is handled on the main thread while the state is made, so no menu click finds it missing.
  std::shared_ptr<AppState> state = runtime::block_on(rt, init_app_state(app, rt.executor(), rt.blocking_executor()));
  host->attach(state);
  if (options.make_thumbnail_handler) thumbnails->set(options.make_thumbnail_handler(state));
  std::vector<std::string> recent = runtime::block_on(rt, recent_projects(state));
  desktop->install_menu(build_app_menu(recent, state->show_effects.load(), state->show_targets.load()));

  Result<void> opened = desktop->open_window(main_window_spec());
  if (!opened) {
    report_run_failure(opened.error().message());
    desktop->close();
    shutdown_core(rt, state);
    return 1;
  }

  runtime::spawn(rt.executor(), [state] { return auto_connect(state); });
  if (options.check_for_updates) {
    runtime::spawn(rt.executor(), [state, check = options.check_for_updates] { return check(state, true); });
  }

  MenuEventContext menu;
  menu.state = state;
  menu.executor = rt.executor();
  menu.actions = ProjectActionContext{app, state->project, rt.blocking_executor(),
                                      options.make_switch ? options.make_switch(state) : switch_not_available()};
  if (options.check_for_updates) {
    menu.check_for_updates = [executor = rt.executor(), state, check = options.check_for_updates] {
      runtime::spawn(executor, [state, check] { return check(state, false); });
    };
  }
  desktop->set_menu_handler([menu = std::move(menu)](std::string_view id) { handle_menu_event(menu, id); });
  OVREL_LOG_INFO("ovrel", fmt::format("Ovrel v{} started", kAppVersion));
  if (options.after_start) options.after_start(state);

  const int code = desktop->run();
  OVREL_LOG_INFO("ovrel", "Ovrel stopping", ("code", code));
  desktop->close();
  shutdown_core(rt, state);
  if (guard) guard->shutdown();

  if (host->restart_requested()) {
    ::execv("/proc/self/exe", argv);
    report_run_failure("restart failed");
    return 1;
  }
  return code;
}

}  // namespace ovrel::shell
