#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command_call.h"
#include "commands/command_state.h"

namespace ovrel::commands {

// The connection commands: connect with the version gate, test an address, read the connection's state.

boost::asio::awaitable<CommandOutcome> connect(const CommandState& state, std::string url);
boost::asio::awaitable<CommandOutcome> disconnect(const CommandState& state);
boost::asio::awaitable<CommandOutcome> get_connection_status(const CommandState& state);
boost::asio::awaitable<CommandOutcome> get_broadcast_state(const CommandState& state);
// Touches nothing of the program's own connection.
boost::asio::awaitable<CommandOutcome> check_connection(std::string url);
boost::asio::awaitable<CommandOutcome> get_last_unsupported_version(const CommandState& state);

}  // namespace ovrel::commands
