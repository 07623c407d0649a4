/*
 * Maps connection and broadcast states to their JSON names and turns the state worker's
 * BroadcastTracker into the BroadcastUiState that is written as JSON. derive_broadcast_ui_state
 * builds that snapshot and stamps it with a session generation. The serialize_* functions write
 * values into a caller's json::Writer, and the *_to_json functions wrap them around a fresh writer
 * and return its text.
 */
#include "models/connection_status.h"

#include <array>

namespace ovrel {

namespace {

// Both tables are indexed by the enum's underlying value, so their order must follow the
// declaration order of ConnectionStatus and BroadcastPhase.
constexpr std::array<std::string_view, 3> kStatusNames = {"disconnected", "connecting", "connected"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"idle", "receiving", "processing",
                                                         "receiving_and_processing"};


}  // namespace

std::string_view to_json_name(ConnectionStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }
std::string_view to_json_name(BroadcastPhase phase) { return kPhaseNames[static_cast<std::size_t>(phase)]; }

BroadcastUiState derive_broadcast_ui_state(const BroadcastTracker& tracker, std::uint64_t session_gen) {
  BroadcastUiState s;
  s.is_receiving = tracker.receiving_id.has_value();
  s.is_processing = tracker.processing_id.has_value();
  if (s.is_receiving && s.is_processing) s.phase = BroadcastPhase::ReceivingAndProcessing;
  else if (s.is_receiving) s.phase = BroadcastPhase::Receiving;
  else if (s.is_processing) s.phase = BroadcastPhase::Processing;
  else s.phase = BroadcastPhase::Idle;
  s.receive_started_at_ms = tracker.receive_started_at_ms;
  s.processing_started_at_ms = tracker.processing_started_at_ms;
  // The received broadcast wins: with receiving_id 7 and processing_id 5 the phase is
  // ReceivingAndProcessing and the active id is 7; with neither set, the id stays empty.
  s.active_broadcast_id = tracker.receiving_id ? tracker.receiving_id : tracker.processing_id;
  s.session_gen = session_gen;
  return s;
}

void serialize_connection_status(json::Writer& w, ConnectionStatus status) { w.string(to_json_name(status)); }

void serialize_broadcast_ui_state(json::Writer& w, const BroadcastUiState& s) {
  w.begin_object();
  w.key("phase");
  w.string(to_json_name(s.phase));
  w.key("is_receiving");
  w.boolean(s.is_receiving);
  w.key("is_processing");
  w.boolean(s.is_processing);
  w.key("receive_started_at_ms");
  // Every key is written unconditionally, and an empty timestamp goes through nullable instead of
  // being left out, so the object always has the same seven keys.
  w.nullable(s.receive_started_at_ms);
  w.key("processing_started_at_ms");
  w.nullable(s.processing_started_at_ms);
  w.key("active_broadcast_id");
  w.nullable(s.active_broadcast_id);
  w.key("session_gen");
  w.u64(s.session_gen);
  w.end_object();
}

void serialize_unsupported_version_payload(json::Writer& w, const UnsupportedVersionPayload& p) {
  w.begin_object();
  w.key("current");
  w.string(p.current);
  w.key("minimum");
  w.string(p.minimum);
  w.end_object();
}

std::string broadcast_ui_state_to_json(const BroadcastUiState& state) {
  json::Writer w;
  serialize_broadcast_ui_state(w, state);
  return w.take();
}

std::string unsupported_version_payload_to_json(const UnsupportedVersionPayload& payload) {
  json::Writer w;
  serialize_unsupported_version_payload(w, payload);
  return w.take();
}

}  // namespace ovrel
