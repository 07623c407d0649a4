/*
 * Gives the commands a view of the application's shared state and builds the running application's
 * command registry from that view and a command table.
 */
#include "app/app_commands.h"

namespace ovrel {

CommandState command_state_of(const AppState& state) {
  // The fields are listed in the order CommandState declares them, with the executor taken from
  // the connection's services rather than from the state itself.
  return CommandState{
      state.connection.services->executor,
      state.app,
      state.connection,
      state.rest_client,
      state.config,
      state.services,
      state.subscriptions,
      state.project,
      state.last_unsupported_version,
      state.blocking,
  };
}

CommandRegistry make_app_command_registry(const AppState& state, const CommandTable& table) {
  return make_command_registry(command_state_of(state), table);
}

}  // namespace ovrel
