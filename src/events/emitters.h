#pragma once

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "events/app_handle.h"
#include "models/connection_status.h"
#include "models/control.h"

namespace ovrel {

// The emitters of events to the user interface, one per payload form. Callers ignore their result.

// "ovrel:controls-synced" with every Control in list order.
Result<void> emit_controls_synced(const AppHandle& app, const std::vector<Control>& controls);
// "ovrel:control-updated", "ovrel:control-adopted", "ovrel:control-created".
Result<void> emit_control_event(const AppHandle& app, std::string_view event, const Control& control);
// "ovrel:control-released", "ovrel:control-deleted" with {"id": ...}.
Result<void> emit_json_event(const AppHandle& app, std::string_view event, const boost::json::value& payload);
// "ovrel:sync-started", "ovrel:sync-finished" with null.
Result<void> emit_unit_event(const AppHandle& app, std::string_view event);
// "ovrel:connection-changed" with {"status": ...}; a failure to emit is ignored.
void emit_connection_changed(const AppHandle& app, ConnectionStatus status);
// "ovrel:broadcast-state".
Result<void> emit_broadcast_state(const AppHandle& app, const BroadcastUiState& state);
// "ovrel:project-switched", "resolume-message": the text as a JSON string, unparsed.
Result<void> emit_str_event(const AppHandle& app, std::string_view event, std::string_view text);

// The {"id": ...} payload of the released and deleted events.
boost::json::value control_id_payload(std::string_view id);

}  // namespace ovrel
