#include "app/shutdown.h"

#include <utility>

#include "logging/logger.h"
#include "resolume/connection.h"
#include "runtime/timer.h"
#include "services/parameter_service.h"
#include "services/service_context.h"

namespace ovrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovrel";
constexpr std::chrono::milliseconds kAfterAbort{1000};

asio::awaitable<void> wait_for_end(runtime::TaskHandle<void>& task) { (void)co_await task.join(); }

// Waits for the task to end by itself, then aborts it; true when it ended in time.
asio::awaitable<bool> end_task(runtime::TaskHandle<void>& task, std::chrono::milliseconds limit) {
  if (!task.valid()) co_return true;
  asio::awaitable<void> ending = wait_for_end(task);
  if (co_await runtime::with_timeout(std::move(ending), limit)) co_return true;
  task.abort();
  asio::awaitable<void> aborting = wait_for_end(task);
  (void)co_await runtime::with_timeout(std::move(aborting), kAfterAbort);
  co_return false;
}

}  // namespace

asio::awaitable<void> shutdown_app_state(std::shared_ptr<AppState> state, ShutdownLimits limits) {
  if (state->stopping.exchange(true)) co_return;

  // The connection first: it feeds the state worker.
  if (!co_await close_connection(state->connection, state->app, limits.connection)) {
    OVREL_LOG_WARN(kTarget, "shutdown: connection tasks still running");
  }

  // The worker takes what is queued to its end, then finds the queue closed.
  if (state->services) state->services->mutation_tx.close();
  if (state->state_worker_task && !co_await end_task(*state->state_worker_task, limits.state_worker)) {
    OVREL_LOG_WARN(kTarget, "shutdown: state worker aborted");
  }

  // Lanes run on tasks of their own, started by the connection and the worker: none outlives the program.
  if (state->services && !co_await end_propagation(*state->services, limits.propagation)) {
    OVREL_LOG_WARN(kTarget, "shutdown: propagation lanes still open");
  }

  // After the last change: writes what is not on disk yet.
  if (state->autosave_tx) {
    AutosaveSender tx = *state->autosave_tx;
    asio::awaitable<void> flushing = flush_autosave(tx);
    if (!co_await runtime::with_timeout(std::move(flushing), limits.autosave)) {
      OVREL_LOG_WARN(kTarget, "shutdown: auto-save flush unfinished");
    }
    tx.close();
  }
  if (state->autosave_task && !co_await end_task(*state->autosave_task, limits.autosave)) {
    OVREL_LOG_WARN(kTarget, "shutdown: auto-save worker aborted");
  }
}

}  // namespace ovrel
