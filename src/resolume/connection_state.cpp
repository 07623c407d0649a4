/*
 * Builds the shared cells of a Resolume connection and the per-session context that points at
 * them. ConnectionState allocates every cell once: status starts Disconnected, auto-reconnect off,
 * the session generation at 0 and closed false. ConnectionContext copies only the pointers, so a
 * session's tasks read and write the very cells the state holds; it leaves out broadcast_state,
 * subscribed_paths and closed, and adds the app handle and a subscription registry.
 */
#include "resolume/connection_state.h"

#include <utility>

namespace ovrel {

// Services are moved into a const shared cell, so every copy and context sees the same services
// and none can change them.
ConnectionState::ConnectionState(ConnectionServices services_in)
    : ws_sender(std::make_shared<runtime::AsyncMutex<std::optional<WsSender>>>()),
      status(std::make_shared<runtime::AsyncMutex<ConnectionStatus>>(ConnectionStatus::Disconnected)),
      reader_task(std::make_shared<TaskSlot>()),
      writer_task(std::make_shared<TaskSlot>()),
      reconnect_task(std::make_shared<TaskSlot>()),
      parse_slot(std::make_shared<runtime::AsyncMutex<ParseSlot>>()),
      broadcast_monitor(std::make_shared<BroadcastMonitor>()),
      broadcast_state(std::make_shared<runtime::AsyncRwLock<BroadcastTracker>>()),
      subscribed_paths(std::make_shared<runtime::AsyncMutex<std::set<std::string>>>()),
      ws_url(std::make_shared<runtime::AsyncMutex<std::optional<std::string>>>()),
      auto_reconnect(std::make_shared<runtime::AsyncMutex<bool>>(false)),
      session_gen(std::make_shared<std::atomic<std::uint64_t>>(0)),
      connect_lock(std::make_shared<runtime::AsyncMutex<>>()),
      closed(std::make_shared<std::atomic<bool>>(false)),
      services(std::make_shared<const ConnectionServices>(std::move(services_in))) {}

// Sharing the pointers means is_stale checks a generation against the state's own session_gen
// counter.
ConnectionContext::ConnectionContext(AppHandle app_in, const ConnectionState& connection,
                                     std::shared_ptr<SubscriptionRegistry> subscriptions_in)
    : app(std::move(app_in)),
      ws_sender(connection.ws_sender),
      status(connection.status),
      reader_task(connection.reader_task),
      writer_task(connection.writer_task),
      reconnect_task(connection.reconnect_task),
      parse_slot(connection.parse_slot),
      broadcast_monitor(connection.broadcast_monitor),
      ws_url(connection.ws_url),
      auto_reconnect(connection.auto_reconnect),
      session_gen(connection.session_gen),
      connect_lock(connection.connect_lock),
      subscriptions(std::move(subscriptions_in)),
      services(connection.services) {}

}  // namespace ovrel
