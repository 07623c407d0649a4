#pragma once

#include <memory>

#include "resolume/connection_state.h"
#include "resolume/incoming_sinks.h"
#include "services/state_mutation.h"

namespace ovrel {

// The reader's sinks for ConnectionServices::on_text_message at start-up: parsed broadcasts become
// ApplyBroadcast on the state worker's queue; routed parameter changes go to `propagate`, copies the
// program's older write landed on to `restore`, copies a new session found as they were to `reconcile`.
std::shared_ptr<const IncomingMessageSinks> incoming_message_sinks(
    MutationSender tx, IncomingMessageSinks::PropagateParameter propagate,
    IncomingMessageSinks::RestoreParameter restore = {}, IncomingMessageSinks::ReconcileParameter reconcile = {});

// The same, as the handler itself.
TextMessageHandler incoming_message_handler(MutationSender tx, IncomingMessageSinks::PropagateParameter propagate,
                                            IncomingMessageSinks::RestoreParameter restore = {},
                                            IncomingMessageSinks::ReconcileParameter reconcile = {});

}  // namespace ovrel
