#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "events/host_actions.h"

namespace ovrel {

// Delivers an event with a JSON payload (already written as text) to every window of the application.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

// Runs work on the thread that owns the windows.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  virtual void post(std::function<void()> work) = 0;
};

// What the core holds of the desktop host. Headless runs and tests leave the doors they do not use empty.
struct AppHandle {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<MainThreadPoster> main_thread;
  std::shared_ptr<HostActions> host;
  std::shared_ptr<Dialogs> dialogs;
};

// Event names are letters, digits and the characters - / : _ (the host refuses anything else).
bool is_valid_event_name(std::string_view name);

// Checks the name and hands the payload to the sink; any failure is returned for the caller to ignore.
Result<void> emit_event(const AppHandle& app, std::string_view event, std::string payload_json);

}  // namespace ovrel
