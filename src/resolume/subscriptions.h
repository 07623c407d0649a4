#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "resolume/outgoing_message.h"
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

// The program's writes to one parameter. Within kEchoWindow of the newest write every update is its echo;
// later, an update is still an echo when it carries a value written and not yet echoed, so that echoes
// delayed by a backlog never travel back as changes.
struct RecentSet {
  std::chrono::steady_clock::time_point last;
  // Oldest first; echoes come back in the order of the writes.
  std::deque<std::pair<boost::json::value, std::chrono::steady_clock::time_point>> unechoed;
  // Written values let go to bound the list while Resolume was behind: their echoes, which come before
  // those of the values kept, are recognised by count. `dropped_at` is the newest one's write time.
  std::size_t dropped = 0;
  std::chrono::steady_clock::time_point dropped_at;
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
  // What the program last wrote to each parameter, for recognising Resolume's echoes of it.
  using RecentSets = std::unordered_map<std::int64_t, RecentSet>;

  std::shared_ptr<runtime::AsyncRwLock<Routes>> routes = std::make_shared<runtime::AsyncRwLock<Routes>>();
  std::shared_ptr<runtime::AsyncRwLock<Forward>> forward = std::make_shared<runtime::AsyncRwLock<Forward>>();
  std::shared_ptr<runtime::AsyncRwLock<RecentSets>> recent_sets = std::make_shared<runtime::AsyncRwLock<RecentSets>>();
  // Looked up and written once per parameter message, never across a wait: a plain lock.
  struct KnownValues {
    std::mutex mutex;
    std::unordered_map<std::int64_t, KnownValue> values;
  };
  std::shared_ptr<KnownValues> known_values = std::make_shared<KnownValues>();
  std::shared_ptr<runtime::AsyncMutex<SessionSubscriptions>> subscribed =
      std::make_shared<runtime::AsyncMutex<SessionSubscriptions>>();
};

// Updates younger than this after the program's own write are its echo.
inline constexpr std::chrono::milliseconds kEchoWindow{100};

enum class SendOutcome { NotConnected, QueueFull, Closed, Sent };

// "not connected", "channel full", "channel closed"; empty for Sent.
std::string_view send_outcome_text(SendOutcome outcome);

using WsSenderCell = runtime::AsyncMutex<std::optional<WsSender>>;

// The one way onto the outgoing queue; never waits for room.
boost::asio::awaitable<SendOutcome> send_ws_message(WsSenderCell& ws_sender, OutgoingMessage message);
// The same for several messages, in order, under one lock of the sender; one outcome per message.
boost::asio::awaitable<std::vector<SendOutcome>> send_ws_messages(WsSenderCell& ws_sender,
                                                                  std::vector<OutgoingMessage> messages);

// Subscribes every cached parameter of the Control's effect copies, while connected; a parameter already
// subscribed in this session only has its routes recorded (Resolume would answer it again, and nothing
// about it has changed).
boost::asio::awaitable<Result<void>> subscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                       CompositionCache& cache, const Control& control);
// Unsubscribes them (while connected) and always removes the Control's routes.
boost::asio::awaitable<Result<void>> unsubscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                         CompositionCache& cache, const Control& control);
boost::asio::awaitable<void> remove_control_routes(SubscriptionRegistry& registry, std::string control_id);
boost::asio::awaitable<void> remove_target_routes(SubscriptionRegistry& registry, std::string control_id,
                                                  std::int64_t effect_instance_id);

// True when two parameter values are the same to Resolume: numbers within a millionth (its own parsing and
// storage hand them back a little off), anything else exactly.
bool same_parameter_value(const boost::json::value& a, const boost::json::value& b);

// Records the value Resolume reported for a parameter in session `session_gen` (an update or an echo).
void note_reported_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                         std::uint64_t session_gen);
// Takes a subscription's answer in session `session_gen`. True when it shows a change made while the
// program was away: a value known from an earlier session that differs from the answer. An answer never
// replaces a value already reported in this session (it can only be older).
bool note_subscribed_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                           std::uint64_t session_gen);
// The values reported in session `session_gen` for these parameters (null where none is known).
std::vector<boost::json::value> known_values_in_session(SubscriptionRegistry& registry,
                                                        const std::vector<std::int64_t>& ids, std::uint64_t session_gen);

// One write of the program; a null value (a trigger) has no echo to match and only counts by its time.
struct WrittenValue {
  std::int64_t parameter_id = 0;
  boost::json::value value;
};

// A written value not echoed after this long never will be (the parameter went, or Resolume took
// another value instead).
inline constexpr std::chrono::seconds kUnechoedLifetime{2};
// At most this many values wait for their echo per parameter; older ones go first (and are counted).
inline constexpr std::size_t kUnechoedPerParameter = 256;

// Echo bookkeeping. After the program wrote these values at `now`: when the map holds more than
// kRecentSetsPruneAbove entries, those kEchoWindow old or older with no value still waiting for its echo
// go first; then `now` (and the value) is stored for each parameter.
inline constexpr std::size_t kRecentSetsPruneAbove = 256;
boost::asio::awaitable<void> record_recent_sets(SubscriptionRegistry& registry, std::vector<WrittenValue> writes,
                                                std::chrono::steady_clock::time_point now);
// True when the program wrote this parameter less than kEchoWindow before `now`, or when `value` is one
// the program wrote to it and has not yet seen echoed (that value and every older one are then taken as
// echoed), or when it can only be the echo of a value let go unechoed. `value` may be null when the
// update carries none. Any other update is a change of the parameter: the values still waiting for
// their echo on it never come (Resolume took another value) and are let go.
boost::asio::awaitable<bool> is_echo(SubscriptionRegistry& registry, std::int64_t parameter_id,
                                     const boost::json::value* value, std::chrono::steady_clock::time_point now);

}  // namespace ovrel
