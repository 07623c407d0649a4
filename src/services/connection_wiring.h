#pragma once

#include "resolume/broadcast_monitor_event.h"
#include "resolume/connection_state.h"
#include "services/state_mutation.h"

namespace ovrel {

// The connection's ways onto the state worker's queue, for its ConnectionServices at start-up:
// monitor events become BroadcastEvent, the refresh after a reconnect RefreshComposition {recovery: true}.
BroadcastEventSender broadcast_event_sender(MutationSender tx);
RecoveryRefreshRequest recovery_refresh_request(MutationSender tx);

}  // namespace ovrel
