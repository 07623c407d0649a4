#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "commands/command_context.h"
#include "events/app_handle.h"
#include "models/project.h"
#include "resolume/connection_state.h"
#include "resolume/incoming_sinks.h"
#include "resolume/subscriptions.h"
#include "runtime/async_rw_lock.h"
#include "runtime/task.h"
#include "services/service_context.h"
#include "storage/active_project.h"
#include "storage/persistence_worker.h"

namespace ovrel {

// The application's shared state, created once at start-up and kept for the whole run.
struct AppState {
  AppState(AppHandle app_handle, ConnectionState connection_state, SharedRestClient rest, AppConfig settings,
           ActiveProjectCells active_project, std::shared_ptr<LastUnsupportedVersion> last_unsupported)
      : app(std::move(app_handle)),
        connection(std::move(connection_state)),
        rest_client(std::move(rest)),
        config(std::make_shared<runtime::AsyncRwLock<AppConfig>>(std::move(settings))),
        subscriptions(std::make_shared<SubscriptionRegistry>()),
        project(std::move(active_project)),
        last_unsupported_version(std::move(last_unsupported)) {}

  AppHandle app;
  ConnectionState connection;
  SharedRestClient rest_client;
  std::shared_ptr<runtime::AsyncRwLock<AppConfig>> config;
  std::shared_ptr<ServiceContext> services;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  ActiveProjectCells project;  // `active_project` is project.name
  std::shared_ptr<LastUnsupportedVersion> last_unsupported_version;
  std::atomic<bool> show_effects{true};
  std::atomic<bool> show_targets{true};
  // Set when the orderly shutdown begins; new work is refused from then on.
  std::atomic<bool> stopping{false};
  // The runtime's pool for file work, which the commands reach through their context.
  boost::asio::any_io_executor blocking;

  std::optional<AutosaveSender> autosave_tx;
  std::optional<runtime::TaskHandle<void>> autosave_task;
  std::optional<runtime::TaskHandle<void>> state_worker_task;
};

// The shared cells a command body works on.
CommandContext command_context(const AppState& state);

struct AppStateOptions {
  // Routed parameter changes; empty sends them nowhere.
  std::function<IncomingMessageSinks::PropagateParameter(std::weak_ptr<ServiceContext>)> make_propagate;
  // The reconnect loop's unit of back-off; tests that restart Resolume again and again shorten it.
  std::chrono::milliseconds reconnect_delay_unit{1000};
};

// Loads the settings and the active project, then builds the REST client, the connection, the
// subscriptions and the services, and starts the auto-save worker and the state worker.
boost::asio::awaitable<std::shared_ptr<AppState>> init_app_state(AppHandle app, boost::asio::any_io_executor executor,
                                                                 boost::asio::any_io_executor blocking,
                                                                 AppStateOptions options = {});

// One attempt to connect to the configured Resolume after start-up; every outcome is a log line.
boost::asio::awaitable<void> auto_connect(std::shared_ptr<AppState> state);

}  // namespace ovrel
