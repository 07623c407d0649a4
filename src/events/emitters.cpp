/*
 * Wraps emit_event with the payload form each event uses. Each emitter builds the payload text and
 * returns the sink's result, except the connection emitter, which discards it.
 */
#include "events/emitters.h"

#include "json/writer.h"

namespace ovrel {

Result<void> emit_controls_synced(const AppHandle& app, const std::vector<Control>& controls) {
  return emit_event(app, "ovrel:controls-synced", controls_to_json(controls));
}

Result<void> emit_control_event(const AppHandle& app, std::string_view event, const Control& control) {
  return emit_event(app, event, control_to_json(control));
}

Result<void> emit_json_event(const AppHandle& app, std::string_view event, const boost::json::value& payload) {
  return emit_event(app, event, json::to_compact(payload));
}

// The payload is the JSON literal null.
Result<void> emit_unit_event(const AppHandle& app, std::string_view event) { return emit_event(app, event, "null"); }

Result<void> emit_broadcast_state(const AppHandle& app, const BroadcastUiState& state) {
  return emit_event(app, "ovrel:broadcast-state", broadcast_ui_state_to_json(state));
}

Result<void> emit_str_event(const AppHandle& app, std::string_view event, std::string_view text) {
  std::string payload;
  // The text is written as a quoted, escaped JSON string rather than parsed as JSON.
  json::append_quoted(payload, text);
  return emit_event(app, event, std::move(payload));
}

boost::json::value control_id_payload(std::string_view id) {
  boost::json::object o;
  // The payload is an object with the single key "id".
  o["id"] = id;
  return o;
}

void emit_connection_changed(const AppHandle& app, ConnectionStatus status) {
  // The writer builds the object {"status": ...}, whose value takes the form
  // serialize_connection_status gives it.
  json::Writer w;
  w.begin_object();
  w.key("status");
  serialize_connection_status(w, status);
  w.end_object();
  (void)emit_event(app, "ovrel:connection-changed", w.take());
}


}  // namespace ovrel
