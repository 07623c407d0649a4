#pragma once

#include <optional>
#include <string>
#include <vector>

#include "models/type_description.h"

namespace ovrel {

// The typed description of one command. Arguments the host supplies (the state, the application handle)
// are left out.
struct CommandArgDescription {
  std::string name;
  TypeDescription type;

  friend bool operator==(const CommandArgDescription&, const CommandArgDescription&) = default;
};

struct CommandResultDescription {
  enum class Form { SuccessOrError, Plain, None };

  Form form = Form::None;
  std::optional<TypeDescription> success;  // SuccessOrError, and Plain's one type
  std::optional<TypeDescription> error;    // SuccessOrError

  friend bool operator==(const CommandResultDescription&, const CommandResultDescription&) = default;
};

struct CommandDescription {
  std::string name;
  std::string doc;
  std::optional<std::string> deprecated;
  std::vector<CommandArgDescription> args;
  CommandResultDescription result;
  bool async = true;

  friend bool operator==(const CommandDescription&, const CommandDescription&) = default;
};

// Describes every command of the command table in its order, adding the named types they mention to the
// catalogue (each once).
std::vector<CommandDescription> collect_command_types(TypeCatalogue& catalogue);

// The named types that only the command interface mentions, each registered once.
TypeDescription connection_status_type_definition(TypeCatalogue& catalogue);
TypeDescription broadcast_phase_type_definition(TypeCatalogue& catalogue);
TypeDescription broadcast_ui_state_type_definition(TypeCatalogue& catalogue);
TypeDescription unsupported_version_payload_type_definition(TypeCatalogue& catalogue);
TypeDescription product_info_type_definition(TypeCatalogue& catalogue);
TypeDescription composition_tree_dto_type_definition(TypeCatalogue& catalogue);
TypeDescription effect_definition_dto_type_definition(TypeCatalogue& catalogue);
TypeDescription create_control_result_type_definition(TypeCatalogue& catalogue);
TypeDescription control_target_input_type_definition(TypeCatalogue& catalogue);
TypeDescription project_info_type_definition(TypeCatalogue& catalogue);
TypeDescription adopt_candidate_dto_type_definition(TypeCatalogue& catalogue);
TypeDescription adopt_input_type_definition(TypeCatalogue& catalogue);

}  // namespace ovrel
