/*
 * Builds what the entry hands the host: a dispatcher over the command table and state, plus the
 * command descriptions.
 */
#include "commands/registry.h"

namespace ovrel {

CommandRegistry make_command_registry(CommandState state, const CommandTable& table) {
  CommandRegistry registry;
  registry.invoke_handler = make_invoke_handler(table, std::move(state));
  registry.commands = collect_command_types(registry.types);
  return registry;
}

}  // namespace ovrel
