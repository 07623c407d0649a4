/*
 * Hands monitor events to the state worker in order without making the caller wait. Each event is
 * tried with try_send. At the first result that is neither Sent nor Closed, the unsent tail goes
 * to a spawned enqueue_broadcast_events, which awaits room for each event in turn. Both paths stop
 * at a closed queue.
 */
#include "resolume/broadcast_event_delivery.h"

#include <utility>

#include "logging/logger.h"
#include "runtime/task.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::broadcast_monitor";

boost::asio::awaitable<void> enqueue_broadcast_events(std::vector<BroadcastMonitorEvent> events,
                                                      BroadcastEventSender sender, std::uint64_t session_gen) {
  for (const BroadcastMonitorEvent& event : events) {
    // Each send waits for room before the next one starts, so the spawned task keeps the events in
    // their original order.
    const bool sent = co_await sender.send(event, session_gen);
    if (!sent) {
      OVREL_LOG_WARN(kTarget, "broadcast monitor: failed to enqueue event (worker closed)",
                     ("session_gen", session_gen));
      co_return;
    }
  }
}

}  // namespace

void deliver_broadcast_events(std::vector<BroadcastMonitorEvent> events, const BroadcastEventSender& sender,
                              std::uint64_t session_gen, const boost::asio::any_io_executor& executor) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const runtime::SendStatus status = sender.try_send(events[i], session_gen);
    if (status == runtime::SendStatus::Sent) continue;
    if (status == runtime::SendStatus::Closed) {
      OVREL_LOG_WARN(kTarget, "broadcast monitor: failed to enqueue event (worker closed)",
                     ("session_gen", session_gen));
      return;
    }
    if (!executor) {
      OVREL_LOG_WARN(kTarget, "broadcast monitor: runtime unavailable while queueing events",
                     ("session_gen", session_gen));
      return;
    }
    // Drops the i events already sent, so the task starts at the first unsent one. With five
    // events and a full queue at i = 2, the task gets the events at indices 2, 3 and 4.
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i));
    // The events move into the lambda and sender is copied, and the copy shares the same channel.
    runtime::spawn(executor, [events = std::move(events), sender, session_gen]() {
      return enqueue_broadcast_events(events, sender, session_gen);
    });
    return;
  }
}

}  // namespace ovrel
