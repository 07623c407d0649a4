#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "commands/command_context.h"
#include "models/control.h"
#include "models/ui_records.h"

// The Control commands: thin fronts for the state worker, which alone changes the Control list. Each
// takes its arguments already decoded; a failure is shown by its display text.
namespace ovrel::commands {

Answer<CreateControlResult> create_control(CommandContext ctx, std::string name, std::string effect_uri,
                                           std::optional<std::uint64_t> insert_index);
Answer<void> delete_control(CommandContext ctx, std::string control_id);
// Answers nothing: the renamed Control reaches the pages through "ovrel:control-updated".
Answer<void> rename_target(CommandContext ctx, std::string control_id, std::string new_name);
Answer<Control> reset_control(CommandContext ctx, std::string control_id);
Answer<void> reorder_control(CommandContext ctx, std::string control_id, std::uint64_t new_index);
Answer<Control> remove_target_from_control(CommandContext ctx, std::string control_id,
                                           std::int64_t target_resolume_id);
Answer<std::vector<Control>> refresh_composition(CommandContext ctx);
Answer<std::uint32_t> remove_all_ovrel_effects(CommandContext ctx);
Answer<Control> adopt_control(CommandContext ctx, AdoptInput input);
Answer<void> release_control(CommandContext ctx, std::string control_id);
// Reads the list as the worker last left it, never waiting behind queued changes.
Answer<std::vector<Control>> get_controls(CommandContext ctx);
Answer<Control> add_target_to_control(CommandContext ctx, std::string control_id, ControlTargetInput target);

}  // namespace ovrel::commands
