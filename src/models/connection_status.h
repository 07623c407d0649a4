/*
 * Declares the connection and broadcast states the app reports, the tracker the state worker
 * keeps, the UI snapshot derived from that tracker with a session generation, and the Resolume
 * version notice, together with their JSON writers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.h"

namespace ovrel {

// Each value's position indexes the name table in connection_status.cpp, so the two orders must
// agree; the same holds for BroadcastPhase.
enum class ConnectionStatus { Disconnected, Connecting, Connected };

enum class BroadcastPhase { Idle, Receiving, Processing, ReceivingAndProcessing };

std::string_view to_json_name(ConnectionStatus status);
std::string_view to_json_name(BroadcastPhase phase);

// What the state worker knows of the composition broadcast being received and the one being applied.
struct BroadcastTracker {
  std::optional<std::uint64_t> receiving_id;
  std::optional<std::uint64_t> processing_id;
  std::optional<std::uint64_t> receive_started_at_ms;
  std::optional<std::uint64_t> processing_started_at_ms;

  friend bool operator==(const BroadcastTracker&, const BroadcastTracker&) = default;
};

// The two flags repeat what phase encodes; active_broadcast_id is the receiving id when there is
// one, otherwise the processing id.
struct BroadcastUiState {
  BroadcastPhase phase = BroadcastPhase::Idle;
  bool is_receiving = false;
  bool is_processing = false;
  std::optional<std::uint64_t> receive_started_at_ms;
  std::optional<std::uint64_t> processing_started_at_ms;
  std::optional<std::uint64_t> active_broadcast_id;
  std::uint64_t session_gen = 0;

  friend bool operator==(const BroadcastUiState&, const BroadcastUiState&) = default;
};

// session_gen is copied in unchanged, and both timestamps are taken from the tracker as they are.
BroadcastUiState derive_broadcast_ui_state(const BroadcastTracker& tracker, std::uint64_t session_gen);

// The notice that Resolume is older than the lowest supported version.
struct UnsupportedVersionPayload {
  std::string current;
  std::string minimum;

  friend bool operator==(const UnsupportedVersionPayload&, const UnsupportedVersionPayload&) = default;
};

void serialize_connection_status(json::Writer& w, ConnectionStatus status);
void serialize_broadcast_ui_state(json::Writer& w, const BroadcastUiState& state);
void serialize_unsupported_version_payload(json::Writer& w, const UnsupportedVersionPayload& payload);

std::string broadcast_ui_state_to_json(const BroadcastUiState& state);
std::string unsupported_version_payload_to_json(const UnsupportedVersionPayload& payload);

}  // namespace ovrel
