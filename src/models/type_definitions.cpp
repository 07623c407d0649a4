/*
 * Describes the application's records and enumerations as TypeDescription data in a TypeCatalogue,
 * so the user interface can get a typed view of them. Each function calls register_type with an
 * identity made from a module path and a type name. The lambda that builds the body runs only on
 * first registration, and later calls get back the reference alone. Bodies that refer to other
 * named types call those types' functions with the same catalogue. So registering Control also
 * registers ControlTarget and its two enumerations, and entries land in the order the types are
 * first reached.
 */
#include "models/type_definitions.h"

#include <string_view>

namespace ovrel {

namespace {

// These module paths feed type_identity's hash, so editing one changes the identity of every type
// defined with it, and references made with the old text no longer match.
constexpr std::string_view kProjectModule = "src/models/project";
constexpr std::string_view kControlModule = "src/models/control";
constexpr std::string_view kParameterModule = "src/models/parameter_metadata";
constexpr std::string_view kUiRecordsModule = "src/models/ui_records";

using T = TypeDescription;

// Short builders for the primitive descriptions used in the field lists below.
T i32() { return T::primitive(PrimitiveType::I32); }
T i64() { return T::primitive(PrimitiveType::I64); }
T u32() { return T::primitive(PrimitiveType::U32); }
T u64() { return T::primitive(PrimitiveType::U64); }
T f64() { return T::primitive(PrimitiveType::F64); }
// Wraps text in NullableType, which makes a field nullable, not defaulted.
T optional_text() { return T::nullable(T::text()); }

}  // namespace

// All four fields are defaulted, so each key may be left out of config.json and the record's
// default applies.
TypeDescription app_config_type_definition(TypeCatalogue& catalogue) {
  // The lambda ignores its catalogue argument because none of these fields refer to another named
  // type.
  return catalogue.register_type(type_identity(kProjectModule, "AppConfig"), [](TypeCatalogue&) {
    return named_record(kProjectModule, "AppConfig", "Application settings (config.json).",
                        {
                            defaulted_record_field("resolume_url", T::text()),
                            defaulted_record_field("active_project", T::text()),
                            defaulted_record_field("version", u32()),
                            defaulted_record_field("recent_projects", T::list_of(T::text())),
                        });
  });
}

TypeDescription control_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "Control"), [](TypeCatalogue& c) {
    // The targets field describes ControlTarget from inside this lambda. With an empty catalogue
    // the entries come out as Control, ControlTarget, ControlTargetKind, ControlTargetStatus,
    // because Control is reserved before its body is built.
    return named_record(
        kControlModule, "Control", "A Ovrel-managed control that can span multiple targets.",
        {
            record_field("id", T::text(), "Unique identifier (UUID v4)."),
            record_field("name", T::text(), "Display name."),
            record_field("effect_uri", T::text(), "Effect URI (e.g. \"`effect:///video/Blow`\")."),
            record_field("targets", T::list_of(control_target_type_definition(c)), "Where this effect is applied."),
            record_field("order", u64(), "Display order in the Ovrel UI."),
            defaulted_record_field("hidden_parameters", T::list_of(T::text()),
                                   "Parameter names hidden in the Ovrel UI."),
        });
  });
}

TypeDescription control_target_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "ControlTarget"), [](TypeCatalogue& c) {
    // effect_instance_id is a required key whose value may be null, while name and status are
    // defaulted keys that may be left out; the kind and status enumerations are registered from
    // here the first time.
    return named_record(
        kControlModule, "ControlTarget", "Identifies a specific location in the Resolume composition tree.",
        {
            record_field("kind", control_target_kind_type_definition(c)),
            record_field("resolume_id", i64(), "Resolume-side unique ID for the target (layer id, group id, etc.)."),
            record_field("effect_instance_id", T::nullable(i64()),
                         "Resolume-side effect instance ID once applied (`None` before application)."),
            defaulted_record_field("name", T::text(),
                                   "Human-readable name of the target (e.g. \"Layer 1\", \"Group 1\")."),
            defaulted_record_field("status", control_target_status_type_definition(c),
                                   "Runtime link / existence status used by the frontend to choose styling."),
        });
  });
}

TypeDescription control_target_kind_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "ControlTargetKind"), [](TypeCatalogue&) {
    // With the default External representation these unit variants are written by name, so the
    // layer variant appears in JSON as "layer".
    return named_enumeration(kControlModule, "ControlTargetKind", "A target where a Control is applied in Resolume.",
                             {
                                 unit_variant("composition"),
                                 unit_variant("layergroup"),
                                 unit_variant("layer"),
                                 unit_variant("clip"),
                             });
  });
}

TypeDescription control_target_status_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "ControlTargetStatus"), [](TypeCatalogue&) {
    // Only effect_ambiguous carries a variant doc; the others pass the empty default.
    return named_enumeration(kControlModule, "ControlTargetStatus", "UI-facing runtime status for a target.",
                             {
                                 unit_variant("linked"),
                                 unit_variant("pending_add"),
                                 unit_variant("effect_missing"),
                                 unit_variant("target_missing"),
                                 unit_variant("effect_ambiguous",
                                              "More than one effect in Resolume carries this Control's stamp; the "
                                              "user must remove the duplicates before the target is linked again."),
                             });
  });
}

TypeDescription parameter_metadata_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kParameterModule, "ParameterMetadata"), [](TypeCatalogue& c) {
    // Every field uses record_field, so each key is expected, though the nullable ones may hold
    // null. The braced list is evaluated left to right, so building this body registers
    // ParameterType, JsonValue and ParameterViewDto in that order.
    return named_record(kParameterModule, "ParameterMetadata",
                        "Metadata for a single parameter, used by the frontend to render controls.",
                        {
                            record_field("name", T::text()),
                            record_field("display_name", T::text()),
                            record_field("param_type", parameter_type_type_definition(c)),
                            record_field("value", T::nullable(json_value_type_definition(c))),
                            record_field("min", T::nullable(f64())),
                            record_field("max", T::nullable(f64())),
                            record_field("options", T::nullable(T::list_of(T::text()))),
                            record_field("index", T::nullable(i32())),
                            record_field("palette", T::nullable(T::list_of(T::text()))),
                            record_field("view", T::nullable(parameter_view_dto_type_definition(c))),
                        });
  });
}

TypeDescription parameter_view_dto_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kParameterModule, "ParameterViewDto"), [](TypeCatalogue&) {
    // The five fields follow ParameterView's keys, each typed as nullable and none defaulted.
    return named_record(kParameterModule, "ParameterViewDto", "View hints for parameter rendering.",
                        {
                            record_field("suffix", optional_text()),
                            record_field("step", T::nullable(f64())),
                            record_field("multiplier", T::nullable(f64())),
                            record_field("display_units", optional_text()),
                            record_field("control_type", optional_text()),
                        });
  });
}

TypeDescription parameter_type_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kParameterModule, "ParameterType"), [](TypeCatalogue&) {
    // The names become variants in list order, so the enumeration keeps this order wherever it is
    // listed.
    std::vector<EnumVariant> variants;
    for (std::string_view name :
         {"range", "boolean", "choice", "color", "string", "integer", "event", "trigger", "state"}) {
      // Each string_view is copied into a std::string because unit_variant takes its name by value
      // and owns it.
      variants.push_back(unit_variant(std::string(name)));
    }
    return named_enumeration(kParameterModule, "ParameterType", "Parameter type discriminator for the frontend UI.",
                             std::move(variants));
  });
}

// If register_type described before reserving, this self-call would recurse without end; the
// reserve-then-fill order in register_type is what lets JsonValue contain itself.
TypeDescription json_value_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kParameterModule, "JsonValue"), [](TypeCatalogue& c) {
    // The entry is already reserved here, so these inner uses come back as plain references.
    const T self = json_value_type_definition(c);
    // Untagged, so a value is written without a variant name: Number 2.5 is just 2.5, and an Array
    // holding Bool true is [true]. The empty doc leaves the type undocumented.
    return named_enumeration(kParameterModule, "JsonValue", "",
                             {
                                 unit_variant("Null"),
                                 unnamed_variant("Bool", {T::boolean()}),
                                 unnamed_variant("Number", {f64()}),
                                 unnamed_variant("String", {T::text()}),
                                 unnamed_variant("Array", {T::list_of(self)}),
                                 unnamed_variant("Object", {T::map_of(T::text(), self)}),
                             },
                             EnumRepresentation{EnumRepresentation::Kind::Untagged, {}, {}});
  });
}

TypeDescription composition_tree_group_type_definition(TypeCatalogue& catalogue) {
  // Group, layer and clip nest through list fields; with an empty catalogue, registering the group
  // yields entries in the order group, layer, clip.
  return catalogue.register_type(type_identity(kUiRecordsModule, "CompositionTreeGroup"), [](TypeCatalogue& c) {
    return named_record(kUiRecordsModule, "CompositionTreeGroup", "",
                        {
                            record_field("id", i64()),
                            record_field("name", T::text()),
                            record_field("layers", T::list_of(composition_tree_layer_type_definition(c))),
                        });
  });
}

TypeDescription composition_tree_layer_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kUiRecordsModule, "CompositionTreeLayer"), [](TypeCatalogue& c) {
    return named_record(kUiRecordsModule, "CompositionTreeLayer", "",
                        {
                            record_field("id", i64()),
                            record_field("name", T::text()),
                            record_field("clips", T::list_of(composition_tree_clip_type_definition(c))),
                        });
  });
}

TypeDescription composition_tree_clip_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kUiRecordsModule, "CompositionTreeClip"), [](TypeCatalogue&) {
    // The three text fields are nullable but not defaulted, so each key is expected even when its
    // value is null.
    return named_record(
        kUiRecordsModule, "CompositionTreeClip", "",
        {
            record_field("id", i64()),
            record_field("name", T::text()),
            record_field("index", i32(), "1-based clip index within its parent layer (Resolume's column number)."),
            record_field("connected", optional_text(),
                         "Resolume's `connected` value for the clip (\"Connected\", \"Selected\" or \"Previewing\")."),
            record_field("thumbnail_path", optional_text(),
                         "Resolume-relative thumbnail path (e.g. `/api/v1/composition/clips/by-id/{id}/thumbnail`); "
                         "null when the clip has no thumbnail or shows Resolume's default one."),
            record_field("thumbnail_last_update", optional_text(),
                         "Resolume's `thumbnail.last_update`, passed on unchanged; it changes when Resolume updates "
                         "the thumbnail, so the frontend can tell when to reload the image. Null as for "
                         "`thumbnail_path`."),
        });
  });
}

}  // namespace ovrel
