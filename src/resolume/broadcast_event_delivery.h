#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "resolume/broadcast_monitor_event.h"

namespace ovrel {

// Queues the events of one read in order, as a `session_gen` session's: at once while there is room;
// when the queue is full, the rest go to a task on `executor` that waits for room. A closed queue, or a
// full one without an executor to run the task, drops the rest with a warning.
void deliver_broadcast_events(std::vector<BroadcastMonitorEvent> events, const BroadcastEventSender& sender,
                              std::uint64_t session_gen, const boost::asio::any_io_executor& executor);

}  // namespace ovrel
