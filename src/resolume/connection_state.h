#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "events/app_handle.h"
#include "models/connection_status.h"
#include "models/control.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/broadcast_monitor_event.h"
#include "resolume/outgoing_message.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace ovrel {

class SubscriptionRegistry;
struct ConnectionContext;

inline constexpr std::size_t kOutgoingQueueCapacity = 4096;

using WsSender = runtime::Sender<OutgoingMessage>;
using TaskSlot = runtime::AsyncMutex<std::optional<runtime::TaskHandle<void>>>;

// The task parsing the last composition broadcast and the session that started it.
struct ParseSlot {
  std::uint64_t owner_gen = 0;
  std::optional<runtime::TaskHandle<void>> task;
};

// The last Resolume found too old; an AppState member that the connection writes.
using LastUnsupportedVersion = runtime::AsyncRwLock<std::optional<UnsupportedVersionPayload>>;

// The reply to a recovery refresh: the refreshed Controls, or why there are none.
using RefreshReply = Result<std::vector<Control>>;
// Queues RefreshComposition {recovery: true, session_gen, reply} on the state worker's queue, waiting
// for room; false when that queue is closed.
using RecoveryRefreshRequest =
    std::function<boost::asio::awaitable<bool>(std::uint64_t session_gen, runtime::OneshotSender<RefreshReply> reply)>;

// Handles one text message of a session, `ordinal` counting the session's text messages from 1. False
// ends the session's reading.
using TextMessageHandler = std::function<boost::asio::awaitable<bool>(const ConnectionContext& context,
                                                                      std::uint64_t session_gen, std::uint64_t ordinal,
                                                                      std::string text)>;

// What the connection reaches of the rest of the application. Plugged in once at start-up.
struct ConnectionServices {
  boost::asio::any_io_executor executor;  // the runtime the session's tasks run on
  // Where composition broadcasts are read (tens of milliseconds for a large show), away from the session;
  // empty: on `executor`.
  boost::asio::any_io_executor blocking_executor;
  // The state worker's queue, for the broadcast monitor's events and the Reset of each session change.
  BroadcastEventSender mutation_tx;
  // Empty: the refresh after a reconnect finds the state worker closed.
  RecoveryRefreshRequest request_recovery_refresh;
  // Empty: texts are only logged.
  TextMessageHandler on_text_message;
  std::shared_ptr<LastUnsupportedVersion> last_unsupported_version = std::make_shared<LastUnsupportedVersion>();

  // The reconnect loop waits 1, 2, 4, ... 30 of these.
  std::chrono::milliseconds reconnect_delay_unit{1000};
  std::chrono::milliseconds connect_timeout{5000};
  // PEM certificates trusted for wss on top of the system's.
  std::vector<std::string> extra_trusted_ca_pem;
};

// The shared cells of the Resolume connection; copies share the cells.
struct ConnectionState {
  explicit ConnectionState(ConnectionServices services);

  std::shared_ptr<runtime::AsyncMutex<std::optional<WsSender>>> ws_sender;
  std::shared_ptr<runtime::AsyncMutex<ConnectionStatus>> status;
  std::shared_ptr<TaskSlot> reader_task;
  std::shared_ptr<TaskSlot> writer_task;
  std::shared_ptr<TaskSlot> reconnect_task;
  std::shared_ptr<runtime::AsyncMutex<ParseSlot>> parse_slot;
  std::shared_ptr<BroadcastMonitor> broadcast_monitor;
  std::shared_ptr<runtime::AsyncRwLock<BroadcastTracker>> broadcast_state;
  std::shared_ptr<runtime::AsyncMutex<std::set<std::string>>> subscribed_paths;
  std::shared_ptr<runtime::AsyncMutex<std::optional<std::string>>> ws_url;
  std::shared_ptr<runtime::AsyncMutex<bool>> auto_reconnect;
  std::shared_ptr<std::atomic<std::uint64_t>> session_gen;
  std::shared_ptr<runtime::AsyncMutex<>> connect_lock;
  // Set, under connect_lock, by the program's end (close_connection): no session opens after it.
  std::shared_ptr<std::atomic<bool>> closed;

  std::shared_ptr<const ConnectionServices> services;
};

// What a session's tasks run on; copies share the cells.
struct ConnectionContext {
  ConnectionContext(AppHandle app, const ConnectionState& connection, std::shared_ptr<SubscriptionRegistry> subscriptions);

  AppHandle app;
  std::shared_ptr<runtime::AsyncMutex<std::optional<WsSender>>> ws_sender;
  std::shared_ptr<runtime::AsyncMutex<ConnectionStatus>> status;
  std::shared_ptr<TaskSlot> reader_task;
  std::shared_ptr<TaskSlot> writer_task;
  std::shared_ptr<TaskSlot> reconnect_task;
  std::shared_ptr<runtime::AsyncMutex<ParseSlot>> parse_slot;
  std::shared_ptr<BroadcastMonitor> broadcast_monitor;
  std::shared_ptr<runtime::AsyncMutex<std::optional<std::string>>> ws_url;
  std::shared_ptr<runtime::AsyncMutex<bool>> auto_reconnect;
  std::shared_ptr<std::atomic<std::uint64_t>> session_gen;
  std::shared_ptr<runtime::AsyncMutex<>> connect_lock;
  std::shared_ptr<SubscriptionRegistry> subscriptions;

  std::shared_ptr<const ConnectionServices> services;

  bool is_stale(std::uint64_t generation) const { return session_gen->load() != generation; }
};

}  // namespace ovrel
