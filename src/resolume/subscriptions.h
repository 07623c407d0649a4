#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "models/control.h"
#include "resolume/cache.h"
#include "resolume/connection_state.h"
#include "resolume/echo_ledger.h"
#include "resolume/outgoing_message.h"
#include "resolume/queue_full_log.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"

namespace ovrel {

// Which Control and which parameter path a Resolume parameter belongs to.
struct ParameterRoute {
  std::string control_id;
  std::string parameter_path;
  friend bool operator==(const ParameterRoute&, const ParameterRoute&) = default;
};

// One parameter of one effect copy of a Control.
struct ForwardKey {
  std::string control_id;
  std::int64_t effect_instance_id = 0;
  std::string parameter_path;
  friend auto operator<=>(const ForwardKey&, const ForwardKey&) = default;
};

// The value Resolume last reported for a parameter (an update, an echo or a subscription's answer), and
// the session it was reported in.
struct KnownValue {
  boost::json::value value;
  std::uint64_t session_gen = 0;
};

// The parameters subscribed in one session; a new session starts with none.
struct SessionSubscriptions {
  std::uint64_t session_gen = 0;
  std::unordered_set<std::int64_t> ids;
};

// The program's side of Resolume's parameter subscriptions, for the whole run. Each map has its own lock.
class SubscriptionRegistry {
 public:
  using Routes = std::unordered_map<std::int64_t, ParameterRoute>;
  using Forward = std::map<ForwardKey, std::int64_t>;

  std::shared_ptr<runtime::AsyncRwLock<Routes>> routes = std::make_shared<runtime::AsyncRwLock<Routes>>();
  std::shared_ptr<runtime::AsyncRwLock<Forward>> forward = std::make_shared<runtime::AsyncRwLock<Forward>>();
  // The program's writes awaiting their echo, for telling Resolume's echoes from the user's changes.
  std::shared_ptr<EchoLedger> echoes = std::make_shared<EchoLedger>();
  // Looked up and written once per parameter message, never across a wait: a plain lock.
  struct KnownValues {
    std::mutex mutex;
    std::unordered_map<std::int64_t, KnownValue> values;
    // A new id that took an old one's place (Resolume restarted), until its first answer: the old id, whose
    // writes the echo ledger keeps until then, and the value last reported for it.
    struct Predecessor {
      std::int64_t id = 0;
      std::optional<KnownValue> known;
    };
    std::unordered_map<std::int64_t, Predecessor> predecessors;
  };
  std::shared_ptr<KnownValues> known_values = std::make_shared<KnownValues>();
  std::shared_ptr<runtime::AsyncMutex<SessionSubscriptions>> subscribed =
      std::make_shared<runtime::AsyncMutex<SessionSubscriptions>>();
  std::shared_ptr<QueueFullLog> queue_full = std::make_shared<QueueFullLog>();
  // How many moves of the user's each parameter of a Control has been told of, by route: a move found on a
  // new session's answer stands back for any newer one.
  struct UserMoves {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> counts;
  };
  std::shared_ptr<UserMoves> user_moves = std::make_shared<UserMoves>();
};

enum class SendOutcome { NotConnected, QueueFull, Closed, Sent };

// "not connected", "channel full", "channel closed"; empty for Sent.
std::string_view send_outcome_text(SendOutcome outcome);

using WsSenderCell = runtime::AsyncMutex<std::optional<WsSender>>;

// The one way onto the outgoing queue for what awaits no answer; never waits for room.
boost::asio::awaitable<SendOutcome> send_ws_message(WsSenderCell& ws_sender, OutgoingMessage message);

// A round of writes as it went.
struct SentWrites {
  EchoLedger::Round round;
  // Per write: what the queue said, or nothing when it was left out (it would change nothing).
  std::vector<std::optional<SendOutcome>> outcomes;
};
// Records the writes of session `session` in the registry's echo ledger and queues those that would
// change something (`known`: as for EchoLedger::record), both under one lock of the sender, so that the
// ledger's order is the wire's. Writes not queued are withdrawn. Never waits for room.
boost::asio::awaitable<SentWrites> send_writes(WsSenderCell& ws_sender, SubscriptionRegistry& registry,
                                               std::uint64_t session, std::vector<WrittenValue> writes,
                                               std::vector<boost::json::value> known);

// Subscribes every cached parameter of the Control's effect copies, while connected; a parameter already
// subscribed in this session only has its routes recorded (Resolume would answer it again, and nothing
// about it has changed). A parameter found under a new id (Resolume restarted) takes the place of its old
// id, and all that was kept for the old id goes.
boost::asio::awaitable<Result<void>> subscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                       CompositionCache& cache, const Control& control);
// Unsubscribes them (while connected) and always removes the Control's routes.
boost::asio::awaitable<Result<void>> unsubscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                         CompositionCache& cache, const Control& control);
boost::asio::awaitable<void> remove_control_routes(SubscriptionRegistry& registry, std::string control_id);
boost::asio::awaitable<void> remove_target_routes(SubscriptionRegistry& registry, std::string control_id,
                                                  std::int64_t effect_instance_id);

// The parameter ids each part of the registry holds now.
struct RegistryIds {
  std::set<std::int64_t> routes;
  std::set<std::int64_t> forward;  // the ids it maps to
  std::set<std::int64_t> known_values;
  std::set<std::int64_t> echoes;
};
boost::asio::awaitable<RegistryIds> registry_ids(SubscriptionRegistry& registry);

// Records the value Resolume reported for a parameter in session `session_gen` (an update or an echo).
void note_reported_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                         std::uint64_t session_gen);
// Counts a move of the user's on the route's parameter; returns the count with it.
std::uint64_t note_user_move(SubscriptionRegistry& registry, const ParameterRoute& route);
// The moves of the user's counted on the route's parameter so far.
std::uint64_t user_moves_of(SubscriptionRegistry& registry, const ParameterRoute& route);
// What a subscription's answer shows of a copy.
enum class SubscribedValue {
  // Nothing was known of the parameter before this session, or this session reported it already.
  Fresh,
  // The first answer of a new session for a parameter known before (under this id or the one it replaced):
  // the value the copy held before, or one the program wrote there. The copy may have missed writes.
  Kept,
  // The first answer of a new session, a value that differs from what the copy held before and is none the
  // program wrote there: the user moved it while the program was away.
  Moved,
};
// Takes a subscription's answer in session `session_gen`; `own_write`: the echo ledger knows the value as
// one the program wrote to this id. An answer never replaces a value already reported in this session (it
// can only be older). A new id that replaced an old one is judged against the old id's value and writes.
SubscribedValue take_subscribed_value(SubscriptionRegistry& registry, std::int64_t parameter_id,
                                      const boost::json::value& value, std::uint64_t session_gen, bool own_write);
// As take_subscribed_value, knowing of no write: true when the answer is Moved.
bool note_subscribed_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                           std::uint64_t session_gen);
// The values reported in session `session_gen` for these parameters (null where none is known).
std::vector<boost::json::value> known_values_in_session(SubscriptionRegistry& registry,
                                                        const std::vector<std::int64_t>& ids, std::uint64_t session_gen);

}  // namespace ovrel
