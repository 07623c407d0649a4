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

// A lane sends its next round once Resolume has echoed a write of its last one, or when Resolume has
// echoed nothing at all for kAheadWait: a slow Resolume gets the newest value, not a queue of old ones.
inline constexpr std::chrono::milliseconds kAheadWait{100};
// Writes the outgoing queue has no room for are tried again this often (the newest value, for sets).
inline constexpr std::chrono::milliseconds kQueueFullPause{2};
// A change that comes while a composition broadcast is received or applied waits (newest value only)
// until that is over, polled this often, but at most kBroadcastHoldLimit.
inline constexpr std::chrono::milliseconds kBroadcastPoll{2};
inline constexpr std::chrono::seconds kBroadcastHoldLimit{30};

// Copies a change of one effect copy's parameter to the same parameter of every other linked copy of
// the Control. The change takes its place among the changes of that parameter when this is called, not
// when the result is awaited, so callers keep the order by calling in order. Changes of one parameter are
// sent in that order, each value only once Resolume has read the one before: when they come faster than
// it takes them, the newer value supersedes the ones not sent yet, so the copies end on the newest
// value and never go back to an older one. Triggers are each sent once. The result must be awaited for
// anything to be sent. A copy whose parameter id is not known yet is skipped and owed the value
// (deliver_owed_values); while a broadcast is received or applied the newest value waits and is sent
// afterwards; while the outgoing queue is full it waits for room.
boost::asio::awaitable<Result<void>> propagate_parameter(
    ServiceContext& ctx, std::string control_id, std::string parameter_path, std::int64_t source_id,
    boost::json::value value);

// Gives the copy with parameter id `parameter_id` the user's newest value of the parameter back, in the
// parameter's order with its propagations (as propagate_parameter: placed when called): the program's own
// older write landed over the user's change of that copy.
boost::asio::awaitable<Result<void>> restore_parameter(ServiceContext& ctx, std::string control_id,
                                                       std::string parameter_path, std::int64_t parameter_id);

// A new session's first answer shows that the copy with parameter id `parameter_id` holds `held`, the value
// it held before or one the program wrote there: when the lane had a value of the user's and `held` is
// another, the copy alone is given it, in the parameter's order with its propagations. Nothing when the copy
// was reported since the answer: that report is followed as such.
boost::asio::awaitable<Result<void>> reconcile_parameter(ServiceContext& ctx, std::string control_id,
                                                         std::string parameter_path, std::int64_t parameter_id,
                                                         boost::json::value held);

// Writes the changes (WebSocket when connected, REST when there is no session; triggers without a
// WebSocket are dropped), nothing while a broadcast is received or processed. Writes are recorded in the
// echo ledger as they are queued, and REST writes before their PUT, so Resolume's reports of them are
// always recognised; a set of the value the copy holds already (or will, once the writes in flight are
// applied) is left out. Sets the queue has no room for are not written (a REST write would overtake the
// sets queued before it); triggers wait for room. The ids written.
boost::asio::awaitable<Result<std::vector<std::int64_t>>> apply_parameter_changes(ServiceContext& ctx,
                                                                                  std::vector<ParameterChange> changes);

// Sends the Control's copies whose parameter ids have just been learned the values they are owed, on
// tasks of their own.
boost::asio::awaitable<void> deliver_owed_values(ServiceContext& ctx, const Control& control);

// For the end of the program: lets go of the writes awaiting their echo (none comes any more), then
// waits until every lane has closed. A lane still waiting for an echo when the runtime stops would keep
// the services alive for good. True when the lanes closed within `limit`.
boost::asio::awaitable<bool> end_propagation(ServiceContext& ctx, std::chrono::milliseconds limit);

// The reader's propagation sink over these services (ordered as propagate_parameter); a change that
// arrives after they are gone is dropped.
IncomingMessageSinks::PropagateParameter parameter_propagation(std::weak_ptr<ServiceContext> services);
// The reader's restoring sink over these services (ordered as restore_parameter).
IncomingMessageSinks::RestoreParameter parameter_restoration(std::weak_ptr<ServiceContext> services);
// The reader's reconciling sink over these services.
IncomingMessageSinks::ReconcileParameter parameter_reconciliation(std::weak_ptr<ServiceContext> services);

}  // namespace ovrel
