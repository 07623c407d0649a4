/*
 * Builds the application's shared state at start-up and makes one start-up attempt to connect to
 * Resolume. init_app_state loads the settings and the project on the blocking pool, builds the
 * incoming-message sinks, the connection, the REST client and the project cells, then starts the
 * auto-save worker, the services and the state worker, in that order, because each step needs the
 * one before it. The sinks reach the services through a weak holder that is filled only after the
 * services exist. auto_connect reads the configured URL, checks the Resolume version with a
 * separate client, and only then points the shared REST client at it.
 */
#include "app/app_state.h"

#include "logging/logger.h"
#include "resolume/cache.h"
#include "resolume/connection.h"
#include "resolume/rest.h"
#include "resolume/subscriptions.h"
#include "resolume/version_check.h"
#include "runtime/task.h"
#include "services/connection_wiring.h"
#include "services/incoming_wiring.h"
#include "services/parameter_service.h"
#include "services/state_worker.h"
#include "storage/startup_persistence.h"

namespace ovrel {

boost::asio::awaitable<std::shared_ptr<AppState>> init_app_state(AppHandle app, boost::asio::any_io_executor executor,
                                                                 boost::asio::any_io_executor blocking,
                                                                 AppStateOptions options) {
  // File loading runs on the blocking executor, so the calling executor is free while the settings
  // and the project are read.
  StartupData loaded = co_await load_startup_data(blocking);
  const std::string rest_base = rest_base_from_ws_url(loaded.config.resolume_url);

  // The sender goes to the connection and to the services; the receiver is consumed only by the
  // state worker started at the end.
  auto [mutation_tx, mutation_rx] = make_mutation_channel();
  auto services_holder = std::make_shared<std::weak_ptr<ServiceContext>>();
  IncomingMessageSinks::PropagateParameter propagate;
  // An empty option falls back to parameter_propagation.
  if (!options.make_propagate) options.make_propagate = parameter_propagation;
  if (options.make_propagate) {
    // The connection is built before the services it reaches, so propagation finds them through a
    // holder filled below (and never keeps them alive on its own).
    // Called, not a coroutine: the change takes its place in its lane when the reader calls this. The
    // sink is kept, at a fixed address, as long as its work runs.
    propagate = [services_holder, make = options.make_propagate](std::string control_id, std::string path,
                                                                 std::int64_t source_id, boost::json::value value)
        -> boost::asio::awaitable<Result<void>> {
      // Each call builds a fresh forwarder from the holder's current weak pointer, so a change
      // that arrives before the services exist or after they are gone is handled by the forwarder,
      // not by this lambda.
      auto forward = std::make_shared<IncomingMessageSinks::PropagateParameter>(make(*services_holder));
      boost::asio::awaitable<Result<void>> work =
          (*forward)(std::move(control_id), std::move(path), source_id, std::move(value));
      return runtime::holding(std::move(forward), std::move(work));
    };
  }

  // A copy the program's older write landed on gets the user's newest value back, found the same way.
  IncomingMessageSinks::RestoreParameter restore =
      [services_holder](std::string control_id, std::string path,
                        std::int64_t parameter_id) -> boost::asio::awaitable<Result<void>> {
    // Same pattern as propagation: a fresh forwarder per call, kept alive together with the
    // awaitable it returns.
    auto forward = std::make_shared<IncomingMessageSinks::RestoreParameter>(parameter_restoration(*services_holder));
    boost::asio::awaitable<Result<void>> work = (*forward)(std::move(control_id), std::move(path), parameter_id);
    return runtime::holding(std::move(forward), std::move(work));
  };

  // A copy a new session found as it was before gets the user's newest value if it lacks it.
  IncomingMessageSinks::ReconcileParameter reconcile =
      [services_holder](std::string control_id, std::string path, std::int64_t parameter_id,
                        boost::json::value held) -> boost::asio::awaitable<Result<void>> {
    auto forward =
        std::make_shared<IncomingMessageSinks::ReconcileParameter>(parameter_reconciliation(*services_holder));
    boost::asio::awaitable<Result<void>> work =
        (*forward)(std::move(control_id), std::move(path), parameter_id, std::move(held));
    return runtime::holding(std::move(forward), std::move(work));
  };

  ConnectionServices connection_services;
  connection_services.executor = executor;
  connection_services.blocking_executor = blocking;
  // The mutation sender feeds three places here: broadcast events, recovery refresh requests, and
  // the incoming-message handler.
  connection_services.mutation_tx = broadcast_event_sender(mutation_tx);
  connection_services.request_recovery_refresh = recovery_refresh_request(mutation_tx);
  connection_services.on_text_message =
      incoming_message_handler(mutation_tx, propagate, std::move(restore), std::move(reconcile));
  connection_services.reconnect_delay_unit = options.reconnect_delay_unit;
  // Copied before connection_services is moved into the connection, so the connection and AppState
  // share one cell for the last unsupported version.
  auto last_unsupported = connection_services.last_unsupported_version;

  ConnectionState connection(std::move(connection_services));
  // The REST client sits behind an async reader-writer lock because auto_connect swaps its base
  // URL while other tasks may be using it.
  auto rest_client = std::make_shared<runtime::AsyncRwLock<RestClient>>(new_rest_client(rest_base));
  ActiveProjectCells cells = ActiveProjectCells::from_project(std::move(loaded.project));
  // A protected project file from the last run stays protected under the active project's name.
  if (loaded.project_file_protected) cells.protected_files->protect(loaded.config.active_project);
  auto state = std::make_shared<AppState>(app, std::move(connection), std::move(rest_client), loaded.config,
                                          std::move(cells), last_unsupported);

  // Set after construction because the constructor does not take the blocking executor.
  state->blocking = blocking;

  // Started before the services because make_service_context takes the auto-save sender by
  // reference through *state->autosave_tx.
  AutosaveWorker autosave = start_autosave_worker(executor, blocking, state->project);
  state->autosave_tx = autosave.tx;
  state->autosave_task = std::move(autosave.task);

  state->services = make_service_context(ServiceContext::Inputs{app, state->rest_client, state->connection,
                                                                state->subscriptions,
                                                                std::make_shared<CompositionCache>(), state->project,
                                                                *state->autosave_tx, mutation_tx});
  *services_holder = state->services;
  // The holder is filled by the line above, so the sinks can resolve the services from here on;
  // the worker then drains the mutation channel into those services.
  state->state_worker_task = start_state_worker(executor, state->services, std::move(mutation_rx));
  co_return state;
}

CommandContext command_context(const AppState& state) {
  return CommandContext{state.app, state.services, state.config, state.project, state.blocking};
}

// Every exit is a log line or an unsupported-version record; a failure never propagates to the
// caller.
boost::asio::awaitable<void> auto_connect(std::shared_ptr<AppState> state) {
  std::string url;
  {
    // The config read lock is held only long enough to copy the URL.
    auto config = co_await state->config->read();
    url = config->resolume_url;
  }
  const std::string base = rest_base_from_ws_url(url);
  {
    // Any status other than Disconnected, including a connection still being set up, skips the
    // attempt.
    auto status = co_await state->connection.status->lock();
    if (*status != ConnectionStatus::Disconnected) {
      OVREL_LOG_DEBUG("ovrel", "auto-connect skipped: already connected or connecting", ("url", url));
      co_return;
    }
  }
  // A separate probe client checks the version, so the shared client keeps its old base URL when
  // the server is unreachable or too old.
  RestClient probe = new_rest_client(base);
  VersionCheck verdict = co_await check_resolume_version(probe, base);
  if (auto* unreachable = std::get_if<VersionUnreachable>(&verdict)) {
    OVREL_LOG_WARN("ovrel", "auto-connect: " + unreachable->message, ("url", url));
    co_return;
  }
  if (auto* unsupported = std::get_if<UnsupportedVersionPayload>(&verdict)) {
    OVREL_LOG_WARN("ovrel", "auto-connect skipped: Resolume version below minimum", ("current", unsupported->current),
                   ("minimum", unsupported->minimum), ("url", url));
    UnsupportedVersionPayload payload = *unsupported;
    // The payload is recorded in the shared cell through the app handle, so the user can learn why
    // no connection was made.
    co_await record_unsupported_version(state->app, *state->last_unsupported_version, std::move(payload));
    co_return;
  }

  // previous is the URL to restore on failure; stored is what the client actually kept after
  // set_base_url, which is what the later comparison needs.
  std::string previous;
  std::string stored;
  {
    auto client = co_await state->rest_client->write();
    previous = client->base_url();
    client->set_base_url(base);
    stored = client->base_url();
  }
  Result<void> connected = co_await start_connection(url, state->connection, state->app, state->subscriptions);
  // On success the new base URL stays in place.
  if (connected.ok()) co_return;
  {
    auto client = co_await state->rest_client->write();
    // Restored only if no other task changed the URL while the connection was being attempted; a
    // newer URL set meanwhile is left alone.
    if (client->base_url() == stored) client->set_base_url(previous);
  }
  OVREL_LOG_WARN("ovrel", "failed to auto-connect to Resolume", ("error", connected.error()), ("url", url));
}

}  // namespace ovrel
