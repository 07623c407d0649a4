#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "resolume/connection_state.h"
#include "resolume/incoming_sinks.h"
#include "runtime/task.h"

namespace ovrel {

// Starts the parse of a composition broadcast that reader `generation` received, on a task of its own,
// and registers it in the connection's parse slot. A parse of the same or an older session still running
// is aborted, so only the newest broadcast reaches the state worker; a reader whose session has been
// replaced starts nothing, or aborts what it started, when a newer session owns the slot.
boost::asio::awaitable<void> dispatch_composition_broadcast(std::optional<std::uint64_t> broadcast_id,
                                                            const ConnectionContext& context, std::string text,
                                                            std::uint64_t generation,
                                                            std::shared_ptr<const IncomingMessageSinks> sinks);

// The parse task: reads `text` as a Composition (on `reading` when given, so the session goes on
// meanwhile) and queues ApplyBroadcast unless the session changed or the task was aborted meanwhile.
boost::asio::awaitable<void> parse_composition_broadcast(std::shared_ptr<const IncomingMessageSinks> sinks,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> session_gen,
                                                         std::string text, std::uint64_t generation,
                                                         std::optional<std::uint64_t> broadcast_id,
                                                         runtime::AbortToken token,
                                                         boost::asio::any_io_executor reading = {});

}  // namespace ovrel
