#pragma once

#include "app/app_state.h"
#include "commands/command_state.h"
#include "commands/registry.h"

namespace ovrel {

// The commands' view of the application state: the same shared cells, on the runtime the state runs on.
CommandState command_state_of(const AppState& state);

// The command registry of the running application, built once at start.
CommandRegistry make_app_command_registry(const AppState& state, const CommandTable& table = command_table());

}  // namespace ovrel
