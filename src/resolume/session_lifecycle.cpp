/*
 * Starts, ends and re-establishes the WebSocket session to Resolume. Each step that changes the
 * session runs under the connection's connect lock, and every teardown bumps the session
 * generation, so a stale cleanup sees it is out of date. cleanup_session tears down a session that
 * ended on its own and, when auto-reconnect is on, spawns reconnect_loop. That loop backs off,
 * checks Resolume's version over REST, reconnects, then asks the state worker for a refresh tagged
 * with the new generation. disconnect and close_connection end the session on request;
 * close_connection also closes for good and waits, within a limit, for the tasks to end.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/connection.h"
#include "resolume/rest.h"
#include "resolume/subscriptions.h"
#include "resolume/version_check.h"
#include "runtime/timer.h"

namespace ovrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::connection";

// Takes the handle out of a slot; absent ones are skipped by the caller.
asio::awaitable<std::optional<runtime::TaskHandle<void>>> take_handle(TaskSlot& slot) {
  auto guard = co_await slot.lock();
  // Moving out of the optional leaves it engaged with a moved-from handle; the reset empties it,
  // so a later taker gets nothing.
  std::optional<runtime::TaskHandle<void>> handle = std::move(*guard);
  guard->reset();
  co_return handle;
}

// The session's reader, writer and broadcast-parse handles; the parse slot keeps its owner generation.
asio::awaitable<std::vector<runtime::TaskHandle<void>>> take_session_handles(std::shared_ptr<TaskSlot> reader_task,
                                                                             std::shared_ptr<TaskSlot> writer_task,
                                                                             std::shared_ptr<runtime::AsyncMutex<ParseSlot>> parse_slot) {
  std::vector<runtime::TaskHandle<void>> handles;
  handles.reserve(3);
  if (auto reader = co_await take_handle(*reader_task)) handles.push_back(std::move(*reader));
  if (auto writer = co_await take_handle(*writer_task)) handles.push_back(std::move(*writer));
  {
    auto parse = co_await parse_slot->lock();
    // Only the task is taken; the slot's other fields stay as they are.
    if (parse->task) handles.push_back(std::move(*parse->task));
    parse->task.reset();
  }
  co_return handles;
}

// The aborts run in a task of their own, so a caller that is itself among the handles is not
// stopped partway through its own step.
void spawn_abort(const asio::any_io_executor& executor, std::vector<runtime::TaskHandle<void>> handles) {
  if (handles.empty()) return;
  runtime::spawn(executor, [handles = std::move(handles)]() mutable { return abort_task_handles(std::move(handles)); });
}

// The reset is tagged with the generation passed in, which every caller here makes the newly
// bumped one.
asio::awaitable<void> send_reset(const ConnectionServices& services, std::uint64_t generation) {
  const BroadcastMonitorEvent reset = BroadcastMonitorEvent::reset();
  co_await services.mutation_tx.send(reset, generation);
}

asio::awaitable<bool> read_flag(runtime::AsyncMutex<bool>& flag) {
  auto guard = co_await flag.lock();
  co_return *guard;
}

}  // namespace

// Doubles the delay up to kMaxReconnectDelaySecs: 1, 2, 4, 8 and so on, then the cap on every
// later failure.
std::uint64_t next_reconnect_delay(std::uint64_t delay_secs) {
  return std::min<std::uint64_t>(delay_secs * 2, kMaxReconnectDelaySecs);
}

asio::awaitable<Result<void>> start_connection(std::string url, const ConnectionState& connection, AppHandle app,
                                               std::shared_ptr<SubscriptionRegistry> subscriptions) {
  // Holding the connect lock for the whole start keeps it from interleaving with a cleanup, a
  // reconnect or a disconnect.
  auto connect_guard = co_await connection.connect_lock->lock();
  // Once close_connection has set the closed flag, no new session may start.
  if (connection.closed->load()) co_return AppError::connection("Connection closed: the program is ending");
  {
    auto status = co_await connection.status->lock();
    // Only a Disconnected status may start a connection; any other status is refused.
    if (*status != ConnectionStatus::Disconnected) {
      co_return AppError::connection("Already connected or connecting");
    }
  }
  {
    // A pending reconnect loop is aborted, so it cannot open a second session alongside this one.
    auto loop = co_await connection.reconnect_task->lock();
    if (*loop) {
      (*loop)->abort();
      loop->reset();
    }
  }
  {
    // The URL is stored before connecting so a later reconnect loop reuses it. Auto-reconnect is
    // set back on, since a disconnect turns it off.
    auto stored = co_await connection.ws_url->lock();
    *stored = url;
  }
  {
    auto flag = co_await connection.auto_reconnect->lock();
    *flag = true;
  }
  const ConnectionContext context(std::move(app), connection, std::move(subscriptions));
  Result<void> result = co_await connect_ws(context, std::move(url));
  co_return result;
}

asio::awaitable<void> abort_task_handles(std::vector<runtime::TaskHandle<void>> handles) {
  for (runtime::TaskHandle<void>& handle : handles) {
    handle.abort();
    handle = runtime::TaskHandle<void>();
  }
  co_return;
}

asio::awaitable<void> cleanup_session(ConnectionContext context, std::uint64_t generation) {
  auto connect_guard = co_await context.connect_lock->lock();
  // A cleanup for a session whose generation has moved on does nothing, so a late reader or writer
  // cannot tear down a newer session.
  const std::uint64_t current = context.session_gen->load();
  if (current != generation) {
    OVREL_LOG_DEBUG(kTarget, "ws: stale session cleanup ignored", ("session_gen", generation), ("current", current));
    co_return;
  }
  // fetch_add returns the old value: generation 5 becomes 6, and next is 6.
  const std::uint64_t next = context.session_gen->fetch_add(1) + 1;
  context.broadcast_monitor->reset();
  bool was_disconnected;
  {
    auto status = co_await context.status->lock();
    was_disconnected = *status == ConnectionStatus::Disconnected;
    // The change event is emitted only on an actual transition, so a second teardown does not
    // announce it again.
    if (!was_disconnected) {
      *status = ConnectionStatus::Disconnected;
      emit_connection_changed(context.app, ConnectionStatus::Disconnected);
    }
  }
  co_await send_reset(*context.services, next);
  {
    auto sender = co_await context.ws_sender->lock();
    sender->reset();
  }
  // When the status was already Disconnected, the session tasks are not taken and no reconnect
  // loop starts.
  if (was_disconnected) co_return;

  std::vector<runtime::TaskHandle<void>> handles =
      co_await take_session_handles(context.reader_task, context.writer_task, context.parse_slot);
  // The caller is usually one of these tasks: they are aborted only once nothing below can be cut short.
  if (co_await read_flag(*context.auto_reconnect)) {
    // The loop runs as its own task with a copy of the context, so it outlives this call and the
    // task that made it.
    const asio::any_io_executor executor = context.services->executor;
    ConnectionContext loop_context = context;
    runtime::TaskHandle<void> loop = runtime::spawn(
        executor, [loop_context = std::move(loop_context)](runtime::AbortToken token) {
          return reconnect_loop(loop_context, token);
        });
    auto slot = co_await context.reconnect_task->lock();
    // Any loop already in the slot is aborted before being replaced, so the slot never holds two
    // loops.
    if (*slot) (*slot)->abort();
    *slot = std::move(loop);
  }
  spawn_abort(context.services->executor, std::move(handles));
}

// Each pass rereads the flag and the URL, waits delay times reconnect_delay_unit, checks the
// version, then connects. An abort check follows every await, so an abort between steps ends the
// loop.
asio::awaitable<void> reconnect_loop(ConnectionContext context, runtime::AbortToken token) {
  const ConnectionServices& services = *context.services;
  std::uint64_t delay = 1;
  for (;;) {
    const bool enabled = co_await read_flag(*context.auto_reconnect);
    token.throw_if_aborted();
    if (!enabled) {
      OVREL_LOG_INFO(kTarget, "ws: auto-reconnect disabled, stopping reconnect loop");
      co_return;
    }
    std::optional<std::string> url;
    {
      auto stored = co_await context.ws_url->lock();
      url = *stored;
    }
    token.throw_if_aborted();
    if (!url) {
      OVREL_LOG_WARN(kTarget, "ws: no URL stored, stopping reconnect loop");
      co_return;
    }
    OVREL_LOG_INFO(kTarget, "ws: reconnecting", ("delay_secs", delay));
    // With a unit of one second, the waits run 1, 2, 4 seconds and so on, up to the cap.
    co_await runtime::sleep_for(services.reconnect_delay_unit * static_cast<std::int64_t>(delay));
    token.throw_if_aborted();
    // The flag is checked again after the sleep, since a disconnect during the wait turns it off.
    if (!co_await read_flag(*context.auto_reconnect)) co_return;
    token.throw_if_aborted();

    const std::string base = rest_base_from_ws_url(*url);
    const RestClient client = new_rest_client(base);
    // An unreachable server only lengthens the delay and is retried, with no WebSocket attempt
    // made that pass.
    const VersionCheck check = co_await check_resolume_version(client, base);
    token.throw_if_aborted();
    if (const auto* unreachable = std::get_if<VersionUnreachable>(&check)) {
      OVREL_LOG_WARN(kTarget, fmt::format("ws: reconnect pre-check: {}", unreachable->message), ("url", *url));
      delay = next_reconnect_delay(delay);
      continue;
    }
    // An unsupported version ends the loop and turns auto-reconnect off, so no later cleanup
    // starts another loop for it.
    if (const auto* unsupported = std::get_if<UnsupportedVersionPayload>(&check)) {
      OVREL_LOG_WARN(kTarget, "ws: reconnect skipped — Resolume version below minimum",
                     ("current", unsupported->current), ("minimum", unsupported->minimum), ("url", *url));
      co_await record_unsupported_version(context.app, *services.last_unsupported_version, *unsupported);
      auto flag = co_await context.auto_reconnect->lock();
      *flag = false;
      co_return;
    }

    Result<void> connected = Result<void>();
    {
      // connect_ws runs under the connect lock, as in start_connection, so it cannot interleave
      // with a disconnect or a cleanup.
      auto connect_guard = co_await context.connect_lock->lock();
      token.throw_if_aborted();
      connected = co_await connect_ws(context, *url);
    }
    if (!connected) {
      OVREL_LOG_WARN(kTarget, "ws: reconnect failed", ("error", connected.error()));
      delay = next_reconnect_delay(delay);
      continue;
    }
    OVREL_LOG_INFO(kTarget, "ws: reconnected successfully");
    // The generation read after a successful connect is the new session's. The refresh carries it
    // so the state worker can tell when the refresh belongs to a superseded session.
    const std::uint64_t generation = context.session_gen->load();
    std::shared_ptr<const ConnectionServices> shared_services = context.services;
    // The refresh runs detached, so the loop ends at once. It holds the services by shared pointer
    // so they outlive the loop's context.
    runtime::spawn(services.executor, [shared_services, generation]() {
      return post_reconnect_refresh(shared_services, generation);
    });
    co_return;
  }
}

asio::awaitable<void> post_reconnect_refresh(std::shared_ptr<const ConnectionServices> services,
                                             std::uint64_t generation) {
  auto channel = runtime::make_oneshot<RefreshReply>();
  runtime::OneshotReceiver<RefreshReply> reply = std::move(channel.second);
  bool queued = false;
  // With no refresh handler set, or one that refuses the request, the refresh is logged as dropped
  // and nothing waits for a reply.
  if (services->request_recovery_refresh) {
    queued = co_await services->request_recovery_refresh(generation, std::move(channel.first));
  }
  if (!queued) {
    OVREL_LOG_WARN(kTarget, "ws: post-reconnect refresh dropped (state worker closed)");
    co_return;
  }
  std::optional<RefreshReply> answer = co_await reply.receive();
  if (!answer) {
    OVREL_LOG_WARN(kTarget, "ws: post-reconnect refresh reply dropped");
  } else if (answer->ok()) {
    OVREL_LOG_INFO(kTarget, "ws: post-reconnect refresh succeeded");
  } else {
    const std::string text = answer->error().display();
    // An error whose text mentions "superseded" is expected once a newer session has replaced this
    // one, so it is logged only at debug level.
    if (text.find("superseded") != std::string::npos) {
      OVREL_LOG_DEBUG(kTarget, "ws: post-reconnect refresh superseded by newer session", ("error", text));
    } else {
      OVREL_LOG_WARN(kTarget, "ws: post-reconnect refresh failed", ("error", text));
    }
  }
}

namespace {

// The user's disconnect up to the aborts: every task of the connection (reader, writer, broadcast parse,
// reconnect loop) is handed back, the reconnect loop already aborted. `for_good`: no session opens again.
asio::awaitable<std::vector<runtime::TaskHandle<void>>> end_connection(const ConnectionState& connection,
                                                                       AppHandle app, bool for_good) {
  auto connect_guard = co_await connection.connect_lock->lock();
  // closed is set under the connect lock, so a start waiting on that lock sees it and refuses.
  if (for_good) connection.closed->store(true);
  // Bumping the generation here makes any cleanup from the ending session find a stale generation
  // and do nothing.
  const std::uint64_t next = connection.session_gen->fetch_add(1) + 1;
  connection.broadcast_monitor->reset();
  {
    // Auto-reconnect is turned off before the loop is aborted, so a loop that reads the flag
    // between steps stops as well.
    auto flag = co_await connection.auto_reconnect->lock();
    *flag = false;
  }
  // The loop is aborted here but is also handed back with the session tasks, so close_connection
  // can wait for it to end.
  std::optional<runtime::TaskHandle<void>> reconnect = co_await take_handle(*connection.reconnect_task);
  if (reconnect) reconnect->abort();
  {
    auto sender = co_await connection.ws_sender->lock();
    sender->reset();
  }
  {
    auto status = co_await connection.status->lock();
    *status = ConnectionStatus::Disconnected;
    // Unlike cleanup_session, this emits Disconnected even when the status already was
    // Disconnected.
    emit_connection_changed(app, ConnectionStatus::Disconnected);
  }
  co_await send_reset(*connection.services, next);
  std::vector<runtime::TaskHandle<void>> handles =
      co_await take_session_handles(connection.reader_task, connection.writer_task, connection.parse_slot);
  if (reconnect) handles.push_back(std::move(*reconnect));
  co_return handles;
}

// The join's result is discarded; only the task's end matters here.
asio::awaitable<void> wait_for_end(runtime::TaskHandle<void>& handle) { (void)co_await handle.join(); }

}  // namespace

// Does not wait for the tasks to end; their aborts run in a separate task.
asio::awaitable<void> disconnect(const ConnectionState& connection, AppHandle app) {
  std::vector<runtime::TaskHandle<void>> handles = co_await end_connection(connection, app, false);
  spawn_abort(connection.services->executor, std::move(handles));
}

asio::awaitable<bool> close_connection(const ConnectionState& connection, AppHandle app,
                                       std::chrono::steady_clock::duration limit) {
  // One deadline is shared by all the waits. Each handle gets whatever time the earlier waits
  // left, so a 2 s limit and a first wait of 1.5 s leave 0.5 s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<runtime::TaskHandle<void>> handles = co_await end_connection(connection, app, true);
  // Every task is aborted before any wait, so they all wind down together.
  for (runtime::TaskHandle<void>& handle : handles) handle.abort();
  bool ended = true;
  for (runtime::TaskHandle<void>& handle : handles) {
    const auto remaining = deadline - std::chrono::steady_clock::now();
    asio::awaitable<void> waiting = wait_for_end(handle);
    // The await comes before `&& ended`, so every handle is waited on even after one has timed
    // out. The result is true only if all of them ended in time.
    ended = co_await runtime::with_timeout(std::move(waiting), remaining) && ended;
  }
  co_return ended;
}

// The payload is stored before the event is emitted, and the emit's result is ignored.
asio::awaitable<void> record_unsupported_version(AppHandle app, LastUnsupportedVersion& last_unsupported_version,
                                                 UnsupportedVersionPayload payload) {
  {
    auto slot = co_await last_unsupported_version.write();
    *slot = payload;
  }
  (void)emit_event(app, "ovrel:unsupported-version", unsupported_version_payload_to_json(payload));
}

}  // namespace ovrel
