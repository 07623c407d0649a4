/*
 * Reads and writes Controls, their targets, and the inputs for adding a target or adopting an
 * effect, as JSON. Each reader resets its output, then hands json::read_record a shape of field
 * names and presences together with a lambda that reads the field with a given index, whose cases
 * follow the shape's table order. The parse_*_json functions wrap a reader for whole text. The
 * writers emit every field in a fixed order, and the *_to_json functions return the compact text.
 */
#include "models/control.h"

#include <array>

#include "json/record.h"
#include "models/parse.h"

namespace ovrel {

namespace {

// These tables are indexed by the enum's underlying value, so their order must match
// ControlTargetKind and ControlTargetStatus; read_enum yields a position in the same table, which
// is cast straight back to the enum.
constexpr std::array<std::string_view, 4> kKindNames = {"composition", "layergroup", "layer", "clip"};
constexpr std::array<std::string_view, 4> kKindDisplay = {"Composition", "LayerGroup", "Layer", "Clip"};
constexpr std::array<std::string_view, 5> kStatusNames = {"linked", "pending_add", "effect_missing", "target_missing",
                                                          "effect_ambiguous"};

using json::Field;
using json::Presence;

// Field order is the index passed to the reader lambda in read_control_target: 0 is kind and 4 is
// status.
constexpr Field kTargetFields[] = {
    {"kind", Presence::Required},
    {"resolume_id", Presence::Required},
    {"effect_instance_id", Presence::Nullable},
    {"name", Presence::Defaulted},
    {"status", Presence::Defaulted},
};
constexpr json::RecordShape kTargetShape{"struct ControlTarget", "struct ControlTarget with 5 elements", kTargetFields};

constexpr Field kControlFields[] = {
    {"id", Presence::Required},      {"name", Presence::Required},  {"effect_uri", Presence::Required},
    {"targets", Presence::Required}, {"order", Presence::Required}, {"hidden_parameters", Presence::Defaulted},
};
constexpr json::RecordShape kControlShape{"struct Control", "struct Control with 6 elements", kControlFields};

constexpr Field kTargetInputFields[] = {
    {"kind", Presence::Required},
    {"resolume_id", Presence::Required},
};
constexpr json::RecordShape kTargetInputShape{"struct ControlTargetInput", "struct ControlTargetInput with 2 elements",
                                              kTargetInputFields};

constexpr Field kAdoptFields[] = {
    {"effect_instance_id", Presence::Required},
    {"target_kind", Presence::Required},
    {"target_resolume_id", Presence::Required},
    {"name", Presence::Nullable},
};
constexpr json::RecordShape kAdoptShape{"struct AdoptInput", "struct AdoptInput with 4 elements", kAdoptFields};

// A JSON null clears the optional instead of failing; any other value must read as a signed 64-bit
// integer.
bool read_optional_i64(json::Reader& r, std::optional<std::int64_t>& out) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!r.read_i64(v)) return false;
  out = v;
  return true;
}

}  // namespace

std::string_view to_json_name(ControlTargetKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view display_name(ControlTargetKind kind) { return kKindDisplay[static_cast<std::size_t>(kind)]; }
std::string_view to_json_name(ControlTargetStatus status) { return kStatusNames[static_cast<std::size_t>(status)]; }

// Only the composition is refused; every other kind passes.
Result<void> validate_target_kind(ControlTargetKind kind) {
  if (kind == ControlTargetKind::Composition) {
    return AppError::validation("Composition cannot be registered as a target");
  }
  return {};
}

bool read_target_kind(json::Reader& r, ControlTargetKind& out) {
  std::size_t index = 0;
  if (!json::read_enum(r, kKindNames, index)) return false;
  out = static_cast<ControlTargetKind>(index);
  return true;
}

bool read_target_status(json::Reader& r, ControlTargetStatus& out) {
  std::size_t index = 0;
  if (!json::read_enum(r, kStatusNames, index)) return false;
  out = static_cast<ControlTargetStatus>(index);
  return true;
}

bool read_control_target(json::Reader& r, ControlTarget& out) {
  // Resetting first means that any field the record does not read keeps the struct's default, such
  // as status EffectMissing.
  out = ControlTarget{};
  return json::read_record(r, kTargetShape, [&](std::size_t field) {
    switch (field) {
      case 0: return read_target_kind(r, out.kind);
      case 1: return r.read_i64(out.resolume_id);
      case 2: return read_optional_i64(r, out.effect_instance_id);
      case 3: return r.read_string(out.name);
      // Index 4, status, is the last field, so the default case covers it.
      default: return read_target_status(r, out.status);
    }
  });
}

bool read_control(json::Reader& r, Control& out) {
  out = Control{};
  return json::read_record(r, kControlShape, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(out.id);
      case 1: return r.read_string(out.name);
      case 2: return r.read_string(out.effect_uri);
      case 3:
        // The vector is cleared so that it holds only the elements read here; each element is
        // appended first and then read in place.
        out.targets.clear();
        return json::read_array(r, [&] { return read_control_target(r, out.targets.emplace_back()); });
      case 4: return r.read_u64(out.order);
      default:
        out.hidden_parameters.clear();
        return json::read_array(r, [&] { return r.read_string(out.hidden_parameters.emplace_back()); });
    }
  });
}

bool read_control_target_input(json::Reader& r, ControlTargetInput& out) {
  out = ControlTargetInput{};
  return json::read_record(r, kTargetInputShape, [&](std::size_t field) {
    // There are only two fields: index 0 is the kind, and any other index is the resolume id.
    return field == 0 ? read_target_kind(r, out.kind) : r.read_i64(out.resolume_id);
  });
}

bool read_adopt_input(json::Reader& r, AdoptInput& out) {
  out = AdoptInput{};
  return json::read_record(r, kAdoptShape, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_i64(out.effect_instance_id);
      case 1: return read_target_kind(r, out.target_kind);
      case 2: return r.read_i64(out.target_resolume_id);
      default: {
        // name is nullable: null leaves it empty, and a string is read into a local and moved in
        // only once the read succeeds.
        if (r.consume_null()) {
          out.name.reset();
          return true;
        }
        std::string name;
        if (!r.read_string(name)) return false;
        out.name = std::move(name);
        return true;
      }
    }
  });
}

// The three parse functions differ only in the type and reader they hand to parse_json.
Result<Control> parse_control_json(std::string_view text) { return parse_json<Control>(text, read_control); }

Result<ControlTargetInput> parse_control_target_input_json(std::string_view text) {
  return parse_json<ControlTargetInput>(text, read_control_target_input);
}

Result<AdoptInput> parse_adopt_input_json(std::string_view text) {
  return parse_json<AdoptInput>(text, read_adopt_input);
}

void serialize_control_target_kind_entry(json::Writer& w, std::string_view key, ControlTargetKind kind) {
  w.key(key);
  w.string(to_json_name(kind));
}

// effect_instance_id goes through nullable, so a target with no effect instance gets null; kind
// and status are written as their lower-case JSON names.
void write_control_target(json::Writer& w, const ControlTarget& target) {
  w.begin_object();
  serialize_control_target_kind_entry(w, "kind", target.kind);
  w.key("resolume_id");
  w.i64(target.resolume_id);
  w.key("effect_instance_id");
  w.nullable(target.effect_instance_id);
  w.key("name");
  w.string(target.name);
  w.key("status");
  w.string(to_json_name(target.status));
  w.end_object();
}

// Keys are written in the same order as kControlFields, and both arrays are always written, with
// empty ones as [].
void write_control(json::Writer& w, const Control& control) {
  w.begin_object();
  w.key("id");
  w.string(control.id);
  w.key("name");
  w.string(control.name);
  w.key("effect_uri");
  w.string(control.effect_uri);
  w.key("targets");
  w.begin_array();
  for (const auto& t : control.targets) write_control_target(w, t);
  w.end_array();
  w.key("order");
  w.u64(control.order);
  w.key("hidden_parameters");
  w.begin_array();
  for (const auto& p : control.hidden_parameters) w.string(p);
  w.end_array();
  w.end_object();
}

std::string control_to_json(const Control& control) {
  json::Writer w;
  write_control(w, control);
  return w.take();
}

// An empty vector gives an empty JSON array.
std::string controls_to_json(const std::vector<Control>& controls) {
  json::Writer w;
  w.begin_array();
  for (const auto& c : controls) write_control(w, c);
  w.end_array();
  return w.take();
}

}  // namespace ovrel
