#pragma once

#include <functional>
#include <string>

#include "commands/command_state.h"
#include "commands/command_table.h"
#include "events/app_handle.h"

namespace ovrel {

// The argument payload of a call as the bridge delivers it: one JSON value as text, or raw bytes. Text
// that is not one JSON value counts, like any value that is not an object, as a payload without keys.
struct CommandPayload {
  enum class Kind { Json, Bytes };

  Kind kind = Kind::Json;
  std::string data;

  static CommandPayload json(std::string text) { return {Kind::Json, std::move(text)}; }
  static CommandPayload bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

// One call from a page: the command's name as sent, its arguments, and the way back.
struct IpcCall {
  std::string name;
  CommandPayload payload;
  Responder responder;
};

// Takes a call when its name is a command of the table (exact, whole, case-sensitive) and answers it
// exactly once: `open_settings_window` before returning, every other command from a task of its own,
// started without waiting for it. A name outside the table, or a row without a body yet, leaves the call
// untouched and gives false.
using InvokeHandler = std::function<bool(IpcCall& call)>;

InvokeHandler make_invoke_handler(const CommandTable& table, CommandState state);

// The bridge's side of a call: the handler's, or "Command {} not found" with the name as sent.
void dispatch_call(const InvokeHandler& invoke_handler, IpcCall call);

}  // namespace ovrel
