#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/task.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

// The one task that changes the Control list: takes the messages in queue order and awaits each arm to
// its end before the next, so arms never interleave. Ends when the queue is closed and drained.
boost::asio::awaitable<void> state_worker(std::shared_ptr<ServiceContext> ctx, MutationReceiver rx);

runtime::TaskHandle<void> start_state_worker(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<ServiceContext> ctx, MutationReceiver rx);

// Drops a message of an old session, else runs its arm and sends its answer. An exception inside an arm
// becomes an Internal answer; nothing escapes.
boost::asio::awaitable<void> apply_mutation(ServiceContext& ctx, StateMutation& message);

// Two adjacent ApplyBroadcast messages: leaves in `cur` the one worth keeping, judged against
// `current_gen`, and drops the other.
void coalesce_broadcasts(StateMutation& cur, StateMutation next, std::uint64_t current_gen);

}  // namespace ovrel
