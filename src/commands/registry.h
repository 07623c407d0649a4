#pragma once

#include <string>
#include <vector>

#include "commands/command_state.h"
#include "commands/command_types.h"
#include "commands/dispatch.h"

namespace ovrel {

struct EventDescription {
  std::string name;
  TypeDescription payload;
};

// What the program's entry hands to the host once at start: the dispatcher, and the typed description of
// the command interface (commands, the named types they mention, typed events: none). Nothing reads the
// descriptions at run time.
struct CommandRegistry {
  InvokeHandler invoke_handler;
  std::vector<CommandDescription> commands;
  TypeCatalogue types;
  std::vector<EventDescription> events;
};

CommandRegistry make_command_registry(CommandState state, const CommandTable& table = command_table());

}  // namespace ovrel
