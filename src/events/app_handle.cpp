#include "events/app_handle.h"

namespace ovrel {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<void> emit_event(const AppHandle& app, std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return AppError::internal("invalid event name: " + std::string(event));
  if (!app.events) return AppError::internal("no event sink");
  return app.events->emit(event, std::move(payload_json));
}

}  // namespace ovrel
