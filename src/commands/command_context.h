#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"

#include "events/app_handle.h"
#include "models/project.h"
#include "runtime/async_rw_lock.h"
#include "services/service_context.h"
#include "storage/active_project.h"

namespace ovrel {

// What a command body reaches of the application, beside its decoded arguments. The application state
// lives a layer above the commands, so it hands each call these shared cells; copying one copies a few
// reference counts.
struct CommandContext {
  AppHandle app;
  // The state worker's queue and the cells it alone writes (Controls, templates, composition cache).
  std::shared_ptr<ServiceContext> services;
  std::shared_ptr<runtime::AsyncRwLock<AppConfig>> config;
  // The open project's name, Controls and templates, and the lock of its files.
  ActiveProjectCells project;
  // The runtime's pool for file work.
  boost::asio::any_io_executor blocking;
};

namespace commands {

// What a command body gives: its result, or the error whose display text the page receives.
template <class T>
using Answer = boost::asio::awaitable<Result<T>>;

}  // namespace commands
}  // namespace ovrel
