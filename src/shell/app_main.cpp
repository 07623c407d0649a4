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

#include "app/app_commands.h"
#include "app/bridge/command_invoker.h"
#include "app/bridge/page_bridge.h"
#include "app/context/app_context.h"
#include "app/pages/asset_table.h"
#include "app/pages/page_scheme.h"
#include "app/thumbnail_protocol.h"
#include "commands/persistence.h"
#include "app/shutdown.h"
#include "base/memory_tuning.h"
#include "base/version.h"
#include "logging/logger.h"
#include "resolume/connection.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/menu_events.h"
#include "shell/page_windows.h"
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

// The switch behind New, Open and Open Recent: the same one the pages' "switch_project" runs.
SwitchProject project_switch(const std::shared_ptr<AppState>& state) {
  return [context = command_context(*state)](std::string name) {
    return commands::switch_active_project(context, std::move(name));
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

  // The pages, their policy and the host operations' grants are built in; a failure means damaged files.
  Result<AppContext> built = build_app_context(pages::embedded_pages());
  if (!built) {
    report_run_failure(built.error().display());
    rt.stop();
    return 1;
  }
  const AppContext context = std::move(*built);

  // The dispatcher needs the state, which needs the bridge's event sink: the cell is filled once the state
  // is made, before any window can post.
  auto dispatcher = std::make_shared<InvokeHandler>();
  auto page_bridge = std::make_shared<bridge::PageBridge>(context, desktop, bridge::command_invoker(dispatcher));
  auto windows = std::make_shared<PageWindows>(desktop, page_bridge);
  auto host = std::make_shared<ShellHost>(desktop, desktop, rt.executor());
  AppHandle app{std::make_shared<bridge::BridgeEventSink>(page_bridge), desktop, host, desktop};

  auto thumbnails = std::make_shared<ThumbnailScheme>();
  desktop->register_scheme("ovrel", [&context](SchemeRequest request, SchemeResponder respond) {
    respond(pages::serve_page(*context.assets, context.security_policy, request));
  });
  desktop->register_scheme(std::string(kThumbnailScheme), [thumbnails](SchemeRequest request, SchemeResponder respond) {
    thumbnails->handle(std::move(request), std::move(respond));
  });
  desktop->set_page_message_handler([windows](const std::string& window, const std::string& document_uri,
                                              std::string text) { windows->message(window, document_uri, std::move(text)); });
  desktop->set_page_load_handler([windows](const std::string& window) { windows->load_started(window); });

  // The state is read on the runtime while the main window opens: WebKit starts its processes meanwhile.
  // Nothing is handled on the main thread until the state is in place (no menu click or page message
  // finds it missing): the event loop runs only once it is.
  runtime::Started<std::shared_ptr<AppState>> making = runtime::start_on(rt, init_app_state(app, rt.executor(), rt.blocking_executor()));
  desktop->install_menu(build_app_menu({}, true, true));
  Result<void> opened = desktop->open_window(main_window_layout());
  std::shared_ptr<AppState> state = making.get();
  if (!opened) {
    report_run_failure(opened.error().message());
    desktop->close();
    shutdown_core(rt, state);
    return 1;
  }
  host->attach(state);
  *dispatcher = make_app_command_registry(*state).invoke_handler;
  thumbnails->set(thumbnail_scheme_handler(rt.executor(), [weak = std::weak_ptr<AppState>(state)] { return weak.lock(); }));
  std::vector<std::string> recent = runtime::block_on(rt, recent_projects(state));
  desktop->install_menu(build_app_menu(recent, state->show_effects.load(), state->show_targets.load()));

  keep_freed_memory_for_reuse();
  runtime::spawn(rt.executor(), [state] { return auto_connect(state); });
  if (options.check_for_updates) {
    runtime::spawn(rt.executor(), [state, check = options.check_for_updates] { return check(state, true); });
  }

  MenuEventContext menu;
  menu.state = state;
  menu.executor = rt.executor();
  menu.actions = ProjectActionContext{app, state->project, rt.blocking_executor(), project_switch(state)};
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
