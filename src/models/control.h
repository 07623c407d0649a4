#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace ovrel {

enum class ControlTargetKind { Composition, LayerGroup, Layer, Clip };

enum class ControlTargetStatus { Linked, PendingAdd, EffectMissing, TargetMissing, EffectAmbiguous };

// JSON names ("layergroup") and display names ("LayerGroup", as log fields show a kind).
std::string_view to_json_name(ControlTargetKind kind);
std::string_view display_name(ControlTargetKind kind);
std::string_view to_json_name(ControlTargetStatus status);

struct ControlTarget {
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;
  std::optional<std::int64_t> effect_instance_id;
  std::string name;
  ControlTargetStatus status = ControlTargetStatus::EffectMissing;

  friend bool operator==(const ControlTarget&, const ControlTarget&) = default;
};

struct Control {
  std::string id;
  std::string name;
  std::string effect_uri;
  std::vector<ControlTarget> targets;
  std::uint64_t order = 0;
  std::vector<std::string> hidden_parameters;

  friend bool operator==(const Control&, const Control&) = default;
};

// The target argument of adding a target to a Control.
struct ControlTargetInput {
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;

  friend bool operator==(const ControlTargetInput&, const ControlTargetInput&) = default;
};

// The input of adopting an existing effect as a Control.
struct AdoptInput {
  std::int64_t effect_instance_id = 0;
  ControlTargetKind target_kind = ControlTargetKind::Layer;
  std::int64_t target_resolume_id = 0;
  std::optional<std::string> name;

  friend bool operator==(const AdoptInput&, const AdoptInput&) = default;
};

// The composition is a valid kind in records but never becomes a new target.
Result<void> validate_target_kind(ControlTargetKind kind);

bool read_target_kind(json::Reader& r, ControlTargetKind& out);
bool read_target_status(json::Reader& r, ControlTargetStatus& out);
bool read_control_target(json::Reader& r, ControlTarget& out);
bool read_control(json::Reader& r, Control& out);
bool read_control_target_input(json::Reader& r, ControlTargetInput& out);
bool read_adopt_input(json::Reader& r, AdoptInput& out);

Result<Control> parse_control_json(std::string_view text);
Result<ControlTargetInput> parse_control_target_input_json(std::string_view text);
Result<AdoptInput> parse_adopt_input_json(std::string_view text);

// One object entry whose value is a kind as its lower-case text.
void serialize_control_target_kind_entry(json::Writer& w, std::string_view key, ControlTargetKind kind);
void write_control_target(json::Writer& w, const ControlTarget& target);
void write_control(json::Writer& w, const Control& control);

// The compact forms used by command results and events.
std::string control_to_json(const Control& control);
std::string controls_to_json(const std::vector<Control>& controls);

}  // namespace ovrel
