/*
 * Builds the two ways a connection reaches the state worker's queue. Monitor events go out as
 * BroadcastEvent with their session generation, and a recovery refresh goes out as
 * RefreshComposition carrying a reply channel.
 */
#include "services/connection_wiring.h"

#include <utility>

namespace ovrel {

BroadcastEventSender broadcast_event_sender(MutationSender tx) {
  return BroadcastEventSender(std::move(tx), [](const BroadcastMonitorEvent& event, std::uint64_t session_gen) {
    return StateMutation{mutation::BroadcastEvent{event, session_gen}};
  });
}

RecoveryRefreshRequest recovery_refresh_request(MutationSender tx) {
  return [tx = std::move(tx)](std::uint64_t session_gen,
                              runtime::OneshotSender<RefreshReply> reply) mutable -> boost::asio::awaitable<bool> {
    mutation::RefreshComposition refresh{true, session_gen, {}};
    refresh.reply.emplace(std::move(reply));
    StateMutation message{std::move(refresh)};
    // Sends through a copy, so the captured sender is left as it was for the next request.
    MutationSender sender = tx;
    const bool sent = co_await sender.send(std::move(message));
    co_return sent;
  };
}

}  // namespace ovrel
