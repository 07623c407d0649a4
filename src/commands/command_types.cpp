/*
 * Builds the descriptions of the page commands and of the named records and enumerations they use.
 * collect_command_types walks command_table() in row order, describing each argument by its
 * ArgType and each async row's result as success or a text error. Each *_type_definition function
 * registers one named type in the catalogue under its module path and name. The type is built in a
 * lambda that gets the catalogue, so nested named types, such as BroadcastPhase inside
 * BroadcastUiState, are registered through the same catalogue.
 */
#include "commands/command_types.h"

#include <string_view>

#include "commands/command_table.h"
#include "models/type_definitions.h"

namespace ovrel {

namespace {

// Module paths, each paired with a type name in type_identity and given again to named_record or
// named_enumeration; a type must use the same path in both places.
constexpr std::string_view kConnectionModule = "src/resolume/connection";
constexpr std::string_view kResolumeModule = "src/models/resolume";
constexpr std::string_view kControlModule = "src/models/control";
constexpr std::string_view kPersistenceModule = "src/models/persistence";

using T = TypeDescription;

// Primitive shorthands: usize is used for index arguments, i64 for Resolume ids and millisecond
// timestamps, and u64 for broadcast counters.
T i64() { return T::primitive(PrimitiveType::I64); }
T u64() { return T::primitive(PrimitiveType::U64); }
T usize() { return T::primitive(PrimitiveType::USize); }

// Each name is copied into an owned string for unit_variant. The list keeps the given order, which
// becomes the order of the enumeration's variants.
std::vector<EnumVariant> unit_variants(std::initializer_list<std::string_view> names) {
  std::vector<EnumVariant> variants;
  for (std::string_view name : names) variants.push_back(unit_variant(std::string(name)));
  return variants;
}

// Maps an argument's ArgType to its description. Unsigned becomes usize, even though the value is
// decoded as std::uint64_t, and OptionalUnsigned becomes nullable usize. The three record types
// register their named definitions in the catalogue.
TypeDescription describe_arg(ArgType type, TypeCatalogue& c) {
  switch (type) {
    case ArgType::Text:
      return T::text();
    case ArgType::Unsigned:
      return usize();
    case ArgType::OptionalUnsigned:
      return T::nullable(usize());
    case ArgType::Signed64:
      return i64();
    case ArgType::Boolean:
      return T::boolean();
    case ArgType::AppConfig:
      return app_config_type_definition(c);
    case ArgType::ControlTargetInput:
      return control_target_input_type_definition(c);
    case ArgType::AdoptInput:
      return adopt_input_type_definition(c);
  }
  // Every declared enumerator returns inside the switch; this covers only a value cast outside
  // them.
  return T::text();
}

}  // namespace

// Arguments are described under their snake_case name, not the camelCase key the page sends. For
// an async row, a null describer gives nothing as success; delete_control, for example, becomes
// success nothing or error text. The error is always text, matching the failure text sent as a
// JSON string. Non-async rows leave d.result as constructed.
std::vector<CommandDescription> collect_command_types(TypeCatalogue& catalogue) {
  std::vector<CommandDescription> out;
  for (const CommandRow& row : command_table().rows()) {
    CommandDescription d;
    d.name = std::string(row.name);
    d.doc = std::string(row.doc);
    for (const CommandArg& arg : row.args) d.args.push_back({std::string(arg.name), describe_arg(arg.type, catalogue)});
    if (row.async) {
      d.result.form = CommandResultDescription::Form::SuccessOrError;
      d.result.success = row.result ? row.result(catalogue) : T::nothing();
      d.result.error = T::text();
    }
    d.async = row.async;
    out.push_back(std::move(d));
  }
  return out;
}

// Three unit variants, listed in the order given here.
TypeDescription connection_status_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kConnectionModule, "ConnectionStatus"), [](TypeCatalogue&) {
    return named_enumeration(kConnectionModule, "ConnectionStatus", " Connection status exposed to the frontend.",
                             unit_variants({"disconnected", "connecting", "connected"}));
  });
}

TypeDescription broadcast_phase_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kConnectionModule, "BroadcastPhase"), [](TypeCatalogue&) {
    return named_enumeration(kConnectionModule, "BroadcastPhase", "",
                             unit_variants({"idle", "receiving", "processing", "receiving_and_processing"}));
  });
}

// Registers BroadcastPhase through the same catalogue c, then lists the fields in this order. The
// start timestamps and the active broadcast id are nullable; session_gen is not.
TypeDescription broadcast_ui_state_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kConnectionModule, "BroadcastUiState"), [](TypeCatalogue& c) {
    return named_record(kConnectionModule, "BroadcastUiState", "",
                        {
                            record_field("phase", broadcast_phase_type_definition(c)),
                            record_field("is_receiving", T::boolean()),
                            record_field("is_processing", T::boolean()),
                            record_field("receive_started_at_ms", T::nullable(i64())),
                            record_field("processing_started_at_ms", T::nullable(i64())),
                            record_field("active_broadcast_id", T::nullable(u64())),
                            record_field("session_gen", u64()),
                        });
  });
}

// Both versions are plain text fields.
TypeDescription unsupported_version_payload_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kConnectionModule, "UnsupportedVersionPayload"), [](TypeCatalogue&) {
    return named_record(kConnectionModule, "UnsupportedVersionPayload",
                        " Event payload emitted as `ovrel:unsupported-version`.",
                        {record_field("current", T::text()), record_field("minimum", T::text())});
  });
}

// Every field is nullable, so any part of the product info may be missing.
TypeDescription product_info_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kResolumeModule, "ProductInfo"), [](TypeCatalogue&) {
    return named_record(kResolumeModule, "ProductInfo", "",
                        {
                            record_field("name", T::nullable(T::text())),
                            record_field("major", T::nullable(i64())),
                            record_field("minor", T::nullable(i64())),
                            record_field("micro", T::nullable(i64())),
                            record_field("revision", T::nullable(i64())),
                        });
  });
}

// Layers and layer groups are lists of their own named types, registered through c.
TypeDescription composition_tree_dto_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "CompositionTreeDto"), [](TypeCatalogue& c) {
    return named_record(kControlModule, "CompositionTreeDto", " Composition tree for target-selection UI.",
                        {
                            record_field("name", T::text()),
                            record_field("layers", T::list_of(composition_tree_layer_type_definition(c))),
                            record_field("layer_groups", T::list_of(composition_tree_group_type_definition(c))),
                        });
  });
}

TypeDescription effect_definition_dto_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "EffectDefinitionDto"), [](TypeCatalogue&) {
    return named_record(kControlModule, "EffectDefinitionDto", " Effect definition for the browser UI.",
                        {record_field("uri", T::text()), record_field("name", T::text())});
  });
}

// Pairs the new Control with a list of parameter metadata records.
TypeDescription create_control_result_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "CreateControlResult"), [](TypeCatalogue& c) {
    return named_record(kControlModule, "CreateControlResult",
                        " Result of creating a control, including pre-fetched parameter metadata.",
                        {
                            record_field("control", control_type_definition(c)),
                            record_field("parameter_metadata", T::list_of(parameter_metadata_type_definition(c))),
                        });
  });
}

// A target is a kind plus a Resolume id; there is no effect instance field.
TypeDescription control_target_input_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "ControlTargetInput"), [](TypeCatalogue& c) {
    return named_record(kControlModule, "ControlTargetInput",
                        " Frontend input for specifying a target (no effect_instance_id yet).",
                        {
                            record_field("kind", control_target_kind_type_definition(c)),
                            record_field("resolume_id", i64()),
                        });
  });
}

TypeDescription project_info_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kPersistenceModule, "ProjectInfo"), [](TypeCatalogue&) {
    return named_record(kPersistenceModule, "ProjectInfo", " Lightweight project info for frontend listing.",
                        {record_field("name", T::text()), record_field("is_active", T::boolean())});
  });
}

// A candidate names the effect instance and the target it sits on, with an optional display name.
TypeDescription adopt_candidate_dto_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "AdoptCandidateDto"), [](TypeCatalogue& c) {
    return named_record(kControlModule, "AdoptCandidateDto", " Adopt candidate: a non-Ovrel effect that can be adopted.",
                        {
                            record_field("effect_instance_id", i64()),
                            record_field("effect_name", T::text()),
                            record_field("display_name", T::nullable(T::text())),
                            record_field("target_kind", control_target_kind_type_definition(c)),
                            record_field("target_resolume_id", i64()),
                        });
  });
}

// Only name is nullable, and it carries its own field doc; the other three fields are required.
TypeDescription adopt_input_type_definition(TypeCatalogue& catalogue) {
  return catalogue.register_type(type_identity(kControlModule, "AdoptInput"), [](TypeCatalogue& c) {
    return named_record(
        kControlModule, "AdoptInput", " Input for the adopt command.",
        {
            record_field("effect_instance_id", i64()),
            record_field("target_kind", control_target_kind_type_definition(c)),
            record_field("target_resolume_id", i64()),
            record_field("name", T::nullable(T::text()),
                         " Optional name for the Control. If omitted, the effect type name is used."),
        });
  });
}

}  // namespace ovrel
