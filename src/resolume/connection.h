#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "events/app_handle.h"
#include "models/connection_status.h"
#include "resolume/connection_state.h"

namespace ovrel {

class SubscriptionRegistry;

inline constexpr std::uint64_t kMaxReconnectDelaySecs = 30;

// Opens a session to `url` unless one is open or being opened; turns automatic reconnection on.
boost::asio::awaitable<Result<void>> start_connection(std::string url, const ConnectionState& connection, AppHandle app,
                                                      std::shared_ptr<SubscriptionRegistry> subscriptions);

// Opens one session. The caller holds connect_lock.
boost::asio::awaitable<Result<void>> connect_ws(const ConnectionContext& context, std::string url);

// Ends session `generation` if it is still the current one, and starts the reconnect loop when due.
boost::asio::awaitable<void> cleanup_session(ConnectionContext context, std::uint64_t generation);

// Aborts each task in order and releases its handle.
boost::asio::awaitable<void> abort_task_handles(std::vector<runtime::TaskHandle<void>> handles);

// Re-opens the session with growing delays until it succeeds or is told to stop; `token` is its task's.
boost::asio::awaitable<void> reconnect_loop(ConnectionContext context, runtime::AbortToken token = {});

// Asks the state worker for the recovery refresh of session `generation` and logs its answer.
boost::asio::awaitable<void> post_reconnect_refresh(std::shared_ptr<const ConnectionServices> services,
                                                    std::uint64_t generation);

// The user's disconnect: ends any session, stops reconnecting, always reports "disconnected".
boost::asio::awaitable<void> disconnect(const ConnectionState& connection, AppHandle app);

// The disconnect of the program's end: as `disconnect`, and no session opens afterwards (start_connection
// refuses); then waits, at most `limit`, until every task of the connection has ended. False when one was
// still running then.
boost::asio::awaitable<bool> close_connection(const ConnectionState& connection, AppHandle app,
                                              std::chrono::steady_clock::duration limit);

// Keeps the payload as the last unsupported version and emits "ovrel:unsupported-version".
boost::asio::awaitable<void> record_unsupported_version(AppHandle app, LastUnsupportedVersion& last_unsupported_version,
                                                        UnsupportedVersionPayload payload);

// WebSocket sessions whose stream is still alive in this process (leak checks).
std::size_t live_ws_session_count();

// The delay after `delay_secs`: doubled, at most kMaxReconnectDelaySecs.
std::uint64_t next_reconnect_delay(std::uint64_t delay_secs);

}  // namespace ovrel
