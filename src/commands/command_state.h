#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "commands/command_context.h"
#include "events/app_handle.h"
#include "models/project.h"
#include "resolume/connection_state.h"
#include "resolume/subscriptions.h"
#include "runtime/async_rw_lock.h"
#include "services/service_context.h"
#include "storage/active_project.h"

namespace ovrel {

// What the command bodies reach of the application's shared state. The cells are the application state's
// own (shared, not copied), so a command sees and changes what the rest of the program does.
struct CommandState {
  // Where each call runs as a task of its own.
  boost::asio::any_io_executor executor;
  AppHandle app;
  ConnectionState connection;
  SharedRestClient rest_client;
  std::shared_ptr<runtime::AsyncRwLock<AppConfig>> config;
  std::shared_ptr<ServiceContext> services;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  ActiveProjectCells project;
  std::shared_ptr<LastUnsupportedVersion> last_unsupported_version;
  // The runtime's pool for file work.
  boost::asio::any_io_executor blocking;
};

// The same cells as the Control, settings and project bodies take them.
inline CommandContext command_context(const CommandState& state) {
  return CommandContext{state.app, state.services, state.config, state.project, state.blocking};
}

}  // namespace ovrel
