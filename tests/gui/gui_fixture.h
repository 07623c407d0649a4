#pragma once

#include <glib.h>
#include <wx/app.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "app/context/app_context.h"
#include "app/shutdown.h"
#include "app/pages/asset_table.h"
#include "app/pages/page_scheme.h"
#include "events/host_requests.h"
#include "runtime/task.h"
#include "storage/persistence_worker.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "shell/menu_events.h"
#include "shell/platform/wx_desktop.h"
#include "shell/platform/wx_desktop_factory.h"
#include "shell/shell_host.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace ovrel::testing {

// Runs the main thread's loop until `condition` holds or `limit` passes.
inline bool pump_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wxTheApp->Yield(true);
    wxTheApp->ProcessPendingEvents();
    g_usleep(2000);
  }
  return true;
}

// A real desktop on the tests' X server with the program's state behind it: the menu, the host and the
// handler as the program wires them, but with recorded events, scripted dialogs and a recorded switch.
class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    int argc = 1;
    static char name[] = "ovrel_gui_tests";
    static char* argv[] = {name, nullptr};
    auto made = shell::platform::make_wx_desktop(argc, argv, runtime_.executor());
    ASSERT_TRUE(made.ok()) << made.error().display();
    desktop_ = std::dynamic_pointer_cast<shell::platform::WxDesktop>(*made);
    dialogs_ = std::make_shared<FakeDialogs>(runtime_.executor());
    host_ = std::make_shared<shell::ShellHost>(desktop_, dialogs_, runtime_.executor());
    app_ = AppHandle{events_, desktop_, host_, dialogs_};
    desktop_->register_scheme("ovrel", [](SchemeRequest request, SchemeResponder respond) {
      static const AppContext context = build_app_context(pages::embedded_pages()).value();
      respond(pages::serve_page(*context.assets, context.security_policy, request));
    });
    state_ = runtime::block_on(runtime_, init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
    host_->attach(state_);
  }

  void TearDown() override {
    desktop_->close();
    desktop_.reset();
    if (state_) {
      runtime::block_on(runtime_, shutdown_app_state(state_));
      state_.reset();
    }
    runtime_.stop();
    pump_until([] { return false; }, std::chrono::milliseconds(20));
  }

  // The menu as start-up installs it, the main window, and the click handler with a recording switch.
  void open_main(std::vector<std::string> recent = {}) {
    desktop_->install_menu(shell::build_app_menu(recent, state_->show_effects, state_->show_targets));
    ASSERT_TRUE(desktop_->open_window(shell::main_window_layout()).ok());
    shell::MenuEventContext menu;
    menu.state = state_;
    menu.executor = runtime_.executor();
    menu.actions = shell::ProjectActionContext{app_, state_->project, runtime_.blocking_executor(),
                                               [this](std::string name) -> boost::asio::awaitable<Result<void>> {
                                                 return recorded_switch(std::move(name));
                                               }};
    menu_ = menu;
    desktop_->set_menu_handler([this](std::string_view id) { shell::handle_menu_event(menu_, id); });
  }

  // Switches are recorded; like the real one, an invalid name is refused, and a switch ends with a rebuild.
  boost::asio::awaitable<Result<void>> recorded_switch(std::string name) {
    {
      std::lock_guard lock(mutex_);
      switched_.push_back(name);
    }
    if (name.empty()) co_return AppError::validation("Project name cannot be empty");
    co_await rebuild_app_menu(app_);
    co_return Result<void>();
  }

  // A rebuild as the commands await it, with the main thread running meanwhile.
  void rebuild_pumping() {
    auto task = runtime::spawn(runtime_.executor(), [app = app_] { return rebuild_app_menu(app); });
    ASSERT_TRUE(pump_until([&] { return task.is_finished(); }));
  }

  std::vector<std::string> switched() {
    std::lock_guard lock(mutex_);
    return switched_;
  }

  runtime::Runtime runtime_{2, 2};
  TempHome home_;
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<shell::platform::WxDesktop> desktop_;
  std::shared_ptr<shell::ShellHost> host_;
  std::shared_ptr<FakeDialogs> dialogs_;
  AppHandle app_;
  std::shared_ptr<AppState> state_;
  shell::MenuEventContext menu_;
  std::mutex mutex_;
  std::vector<std::string> switched_;
};

}  // namespace ovrel::testing
