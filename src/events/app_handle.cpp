/*
 * Checks event names and passes events to the host's sink, and implements Responder, which wraps
 * one command's delivery callback so it fires at most once. State sits behind a unique_ptr, so a
 * moved-from responder is empty and answers nothing.
 */
#include "events/app_handle.h"

#include <atomic>

#include "json/writer.h"

namespace ovrel {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Every byte is checked; a space or any non-ASCII byte fails the name, while
  // "ovrel:controls-synced" passes.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> emit_event(const AppHandle& app, std::string_view event, std::string payload_json) {
  // The name is checked before the sink, so a bad name is reported even when there is no sink.
  if (!is_valid_event_name(event)) return AppError::internal("invalid event name: " + std::string(event));
  if (!app.events) return AppError::internal("no event sink");
  return app.events->emit(event, std::move(payload_json));
}

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder() = default;

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_unique<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

Responder::Responder(Responder&&) noexcept = default;

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The old state moves into a temporary that is destroyed at the end of this block, so a
    // replaced responder that never answered rejects its own call.
    Responder dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered.load(std::memory_order_acquire)) {
    reject("Internal: command " + state_->command + " ended without an answer");
  }
}

bool Responder::resolve(std::string result_json) { return answer(true, std::move(result_json)); }

bool Responder::reject(std::string_view error_text) {
  std::string payload;
  json::append_quoted(payload, error_text);
  return answer(false, std::move(payload));
}

bool Responder::answer(bool ok, std::string payload_json) {
  // exchange sets the flag and returns its old value, so among concurrent answers only the first
  // delivers; the flag is set even when deliver is empty.
  if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
  if (state_->deliver) state_->deliver(ok, std::move(payload_json));
  return true;
}

}  // namespace ovrel
