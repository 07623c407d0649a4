/*
 * Assembles the incoming-message sinks. Broadcasts are posted to the state worker's queue as
 * ApplyBroadcast with their id, parsed composition and session generation, and the three parameter
 * callbacks are stored as given. The sinks are shared as const, and incoming_message_handler
 * passes them straight to make_incoming_message_handler.
 */
#include "services/incoming_wiring.h"

#include <utility>

#include "resolume/incoming.h"

namespace ovrel {

std::shared_ptr<const IncomingMessageSinks> incoming_message_sinks(MutationSender tx,
                                                                   IncomingMessageSinks::PropagateParameter propagate,
                                                                   IncomingMessageSinks::RestoreParameter restore,
                                                                   IncomingMessageSinks::ReconcileParameter reconcile) {
  auto sinks = std::make_shared<IncomingMessageSinks>();
  sinks->queue_apply_broadcast = [tx = std::move(tx)](std::optional<std::uint64_t> broadcast_id,
                                                      std::unique_ptr<Composition> composition,
                                                      std::uint64_t session_gen) -> boost::asio::awaitable<bool> {
    StateMutation message{mutation::ApplyBroadcast{broadcast_id, std::move(composition), session_gen}};
    // Sends through a copy, so the captured sender is left as it was for the next broadcast.
    MutationSender sender = tx;
    // The bool from send is returned unchanged to the reader.
    const bool sent = co_await sender.send(std::move(message));
    co_return sent;
  };
  sinks->propagate_parameter = std::move(propagate);
  sinks->restore_parameter = std::move(restore);
  sinks->reconcile_parameter = std::move(reconcile);
  return sinks;
}

TextMessageHandler incoming_message_handler(MutationSender tx, IncomingMessageSinks::PropagateParameter propagate,
                                            IncomingMessageSinks::RestoreParameter restore,
                                            IncomingMessageSinks::ReconcileParameter reconcile) {
  return make_incoming_message_handler(
      incoming_message_sinks(std::move(tx), std::move(propagate), std::move(restore), std::move(reconcile)));
}

}  // namespace ovrel
