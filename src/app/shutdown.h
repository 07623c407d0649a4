#pragma once

// The application's orderly end, for the program's exit and for every test that starts the application.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"

namespace ovrel {

struct ShutdownLimits {
  std::chrono::milliseconds connection{5000};
  std::chrono::milliseconds state_worker{10000};
  std::chrono::milliseconds propagation{5000};
  std::chrono::milliseconds autosave{10000};
};

// Refuses new work (`AppState::stopping`), ends the connection and waits for its tasks, closes the state
// worker's queue and lets the worker finish what it holds, lets the propagation lanes close, writes the
// active project if it has unsaved changes, and ends the auto-save worker. Each wait is bounded by `limits`; a worker that overruns is
// aborted, with a WARN. Afterwards no task of the application runs, and dropping the last reference to
// `state` frees it. A second call returns at once.
boost::asio::awaitable<void> shutdown_app_state(std::shared_ptr<AppState> state, ShutdownLimits limits = {});

}  // namespace ovrel
