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

// Runs work on the thread that owns the windows, in the order it was posted.
class MainThreadPoster {
 public:
  virtual ~MainThreadPoster() = default;
  virtual void post(std::function<void()> work) = 0;
};

// Answers one command call, exactly once: the first answer goes out and later ones are dropped; a
// responder dropped unanswered (its task ended without answering) answers "Internal: command {} ended
// without an answer". The host's `deliver` hands answers to the pages through the same ordered
// main-thread queue as its events, so an event emitted before an answer reaches the pages before it.
class Responder {
 public:
  // ok: `payload_json` is the result's JSON text; otherwise the failure as a JSON string.
  using Deliver = std::function<void(bool ok, std::string payload_json)>;

  Responder();
  Responder(std::string command, Deliver deliver);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  // False when the call was already answered (or the responder is empty).
  bool resolve(std::string result_json);
  // Sends the text as a JSON string.
  bool reject(std::string_view error_text);

 private:
  struct State;
  bool answer(bool ok, std::string payload_json);

  std::unique_ptr<State> state_;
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
