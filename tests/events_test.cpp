/*
 * Checks that each emitter turns its payload into exact JSON text and hands it to the sink held by
 * the app handle, in call order, and that a failure comes back as a result instead of an
 * exception. `RecordingEventSink` keeps every event it accepts, so each test compares the emitted
 * names and payload strings as a whole list. It also checks that the broadcast UI state takes its
 * phase and ids from the tracker's fields.
 */
#include <gtest/gtest.h>

#include <memory>

#include "events/emitters.h"
#include "models/connection_status.h"
#include "support/recording_event_sink.h"

namespace ovrel {
namespace {

using testing::RecordingEventSink;
using Event = RecordingEventSink::Event;

struct EmitterFixture : ::testing::Test {
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  // The handle shares the very sink the tests read back, so everything emitted through `app` shows
  // up in `sink->events()`.
  AppHandle app{sink, nullptr};
};

TEST_F(EmitterFixture, PayloadsOfEveryForm) {
  Control c{"id-1", "Blur", "effect:///video/Blur", {}, 0, {}};
  emit_connection_changed(app, ConnectionStatus::Connecting);
  emit_connection_changed(app, ConnectionStatus::Connected);
  (void)emit_control_event(app, "ovrel:control-updated", c);
  (void)emit_controls_synced(app, {c, c});
  (void)emit_json_event(app, "ovrel:control-deleted", control_id_payload("id-1"));
  (void)emit_unit_event(app, "ovrel:sync-started");
  (void)emit_str_event(app, "resolume-message", "{\"type\":\"x\",\"v\":\"a\\\"b\"}");
  (void)emit_broadcast_state(app, derive_broadcast_ui_state({}, 0));

  // The text is compared exactly, so key order, spacing and the empty `targets` and
  // `hidden_parameters` arrays from the `Control` above all have to match.
  const std::string control = R"({"id":"id-1","name":"Blur","effect_uri":"effect:///video/Blur","targets":[],"order":0,"hidden_parameters":[]})";
  // A string event wraps its text as a JSON string, so the quotes and the escaped backslash are
  // escaped a second time; a unit event carries `null`.
  std::vector<Event> expected = {
      {"ovrel:connection-changed", R"({"status":"connecting"})"},
      {"ovrel:connection-changed", R"({"status":"connected"})"},
      {"ovrel:control-updated", control},
      {"ovrel:controls-synced", "[" + control + "," + control + "]"},
      {"ovrel:control-deleted", R"({"id":"id-1"})"},
      {"ovrel:sync-started", "null"},
      {"resolume-message", R"("{\"type\":\"x\",\"v\":\"a\\\"b\"}")"},
      {"ovrel:broadcast-state",
       R"({"phase":"idle","is_receiving":false,"is_processing":false,"receive_started_at_ms":null,)"
       R"("processing_started_at_ms":null,"active_broadcast_id":null,"session_gen":0})"},
  };
  EXPECT_EQ(sink->events(), expected);
}

TEST_F(EmitterFixture, FailuresAreReturnedNotThrown) {
  sink->set_failing(true);
  // This emitter returns nothing, so its failure can only be seen as the missing event checked
  // below.
  emit_connection_changed(app, ConnectionStatus::Disconnected);  // ignored by design
  EXPECT_FALSE(emit_unit_event(app, "ovrel:sync-finished").ok());
  sink->set_failing(false);
  // The name is refused even with a working sink, and no event is left behind.
  EXPECT_FALSE(emit_unit_event(app, "bad name!").ok());
  EXPECT_FALSE(emit_unit_event(AppHandle{}, "ovrel:sync-finished").ok());
  EXPECT_TRUE(sink->events().empty());
}

TEST(BroadcastUiStateDerivation, PhaseFollowsTheFlags) {
  struct Case {
    BroadcastTracker tracker;
    std::string json;
  } cases[] = {
      {{std::nullopt, 4, std::nullopt, 1700000000000},
       R"({"phase":"processing","is_receiving":false,"is_processing":true,"receive_started_at_ms":null,)"
       R"("processing_started_at_ms":1700000000000,"active_broadcast_id":4,"session_gen":3})"},
      {{5, std::nullopt, 10, std::nullopt},
       R"({"phase":"receiving","is_receiving":true,"is_processing":false,"receive_started_at_ms":10,)"
       R"("processing_started_at_ms":null,"active_broadcast_id":5,"session_gen":3})"},
      {{6, 5, 10, 9},
       R"({"phase":"receiving_and_processing","is_receiving":true,"is_processing":true,"receive_started_at_ms":10,)"
       R"("processing_started_at_ms":9,"active_broadcast_id":6,"session_gen":3})"},
  };
  // The tracker's fields read as receiving id, processing id, receive start, processing start; the
  // session generation 3 comes from the second argument. For example, {6, 5, 10, 9} has both ids,
  // so it gives "receiving_and_processing", and the active id is the receiving one, 6.
  for (const auto& c : cases) EXPECT_EQ(broadcast_ui_state_to_json(derive_broadcast_ui_state(c.tracker, 3)), c.json);
  EXPECT_EQ(unsupported_version_payload_to_json({"7.21.3", "7.22.0"}), R"({"current":"7.21.3","minimum":"7.22.0"})");
}

}  // namespace
}  // namespace ovrel
