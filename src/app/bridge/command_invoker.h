#pragma once

#include <memory>

#include "app/bridge/page_bridge.h"
#include "commands/dispatch.h"

// The pages' commands as the bridge runs them: through the command table's dispatcher, one answer each.
namespace ovrel::bridge {

// Until `handler` holds a dispatcher (it is set once the application state exists), every call is answered
// as a command that does not exist.
CommandInvoker command_invoker(std::shared_ptr<const InvokeHandler> handler);

}  // namespace ovrel::bridge
