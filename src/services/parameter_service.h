#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "resolume/incoming_sinks.h"

namespace ovrel {

struct ServiceContext;

// One write to make; a null value triggers the parameter instead of setting it.
struct ParameterChange {
  std::int64_t param_id = 0;
  boost::json::value value;
};

// A lane sends its next round only while Resolume has echoed all but fewer than kRoundsAhead of its
// earlier rounds, or after kAheadWait: a slow Resolume gets the newest value, not a queue of old ones.
inline constexpr std::size_t kRoundsAhead = 16;
inline constexpr std::chrono::milliseconds kAheadWait{100};
inline constexpr std::chrono::microseconds kAheadPoll{250};
// A change that comes while a composition broadcast is received or applied waits (newest value only)
// until that is over, polled this often, but at most kBroadcastHoldLimit.
inline constexpr std::chrono::milliseconds kBroadcastPoll{2};
inline constexpr std::chrono::seconds kBroadcastHoldLimit{30};

// Copies a change of one effect copy's parameter to the same parameter of every other linked copy of
// the Control. The change takes its place among the changes of that parameter when this is called, not
// when the result is awaited, so callers keep the order by calling in order. Changes of one parameter are
// sent in that order: when they come faster than they are sent, the copies end on the newest value. The
// result must be awaited for anything to be sent. A copy whose parameter id is not known yet is skipped
// and owed the value (deliver_owed_values); while a broadcast is received or applied the newest value
// waits and is sent afterwards.
boost::asio::awaitable<Result<void>> propagate_parameter(ServiceContext& ctx, std::string control_id,
                                                         std::string parameter_path, std::int64_t source_id,
                                                         boost::json::value value);

// Writes the changes (WebSocket when connected, REST for sets that cannot go there; triggers without a
// WebSocket are dropped), nothing while a broadcast is received or processed. The write times are
// recorded before anything is sent, so Resolume's echoes are always recognised. The ids written.
boost::asio::awaitable<Result<std::vector<std::int64_t>>> apply_parameter_changes(ServiceContext& ctx,
                                                                                  std::vector<ParameterChange> changes);

// Sends the Control's copies whose parameter ids have just been learned the values they are owed, on
// tasks of their own.
boost::asio::awaitable<void> deliver_owed_values(ServiceContext& ctx, const Control& control);

// The reader's propagation sink over these services (ordered as propagate_parameter); a change that
// arrives after they are gone is dropped.
IncomingMessageSinks::PropagateParameter parameter_propagation(std::weak_ptr<ServiceContext> services);

}  // namespace ovrel
