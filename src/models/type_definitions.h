#pragma once

#include "models/type_description.h"

namespace ovrel {

// The user interface's descriptions of the data model's records. Each registers its record in the
// catalogue once, together with the named types its fields refer to, and answers the reference to it.

TypeDescription app_config_type_definition(TypeCatalogue& catalogue);

// Also registers ControlTarget, ControlTargetKind and ControlTargetStatus.
TypeDescription control_type_definition(TypeCatalogue& catalogue);
TypeDescription control_target_type_definition(TypeCatalogue& catalogue);
TypeDescription control_target_kind_type_definition(TypeCatalogue& catalogue);
TypeDescription control_target_status_type_definition(TypeCatalogue& catalogue);

// Also registers ParameterViewDto, ParameterType and JsonValue.
TypeDescription parameter_metadata_type_definition(TypeCatalogue& catalogue);
TypeDescription parameter_view_dto_type_definition(TypeCatalogue& catalogue);
TypeDescription parameter_type_type_definition(TypeCatalogue& catalogue);
// Any JSON value: null, boolean, number, text, list of JsonValue or object of JsonValue.
TypeDescription json_value_type_definition(TypeCatalogue& catalogue);

// The group registers the layer, the layer the clip.
TypeDescription composition_tree_group_type_definition(TypeCatalogue& catalogue);
TypeDescription composition_tree_layer_type_definition(TypeCatalogue& catalogue);
TypeDescription composition_tree_clip_type_definition(TypeCatalogue& catalogue);

}  // namespace ovrel
