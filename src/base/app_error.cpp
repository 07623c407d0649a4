/*
 * Turns an AppError into text in three forms: message gives the bare payload, display adds the
 * kind's prefix unless the error was made unprefixed, and debug gives a record form with the text
 * quoted. Serialization errors take their text from the held JSON error, not from text_, in all
 * three forms.
 */
#include "base/app_error.h"

#include <fmt/format.h>

#include <cstring>

namespace ovrel {

AppError AppError::io(std::error_code code) {
  // For generic and system codes the text is strerror of the number followed by it, e.g. code 2
  // gives strerror(2) then " (os error 2)"; any other category uses its own message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return io(fmt::format("{} (os error {})", std::strerror(code.value()), code.value()));
  }
  return io(code.message());
}

std::string AppError::message() const {
  if (kind_ == Kind::Serialization) return json_.display();
  return text_;
}

std::string AppError::display() const {
  // An unprefixed error shows its message alone, so an unprefixed Serialization error still shows
  // the JSON error's display.
  if (unprefixed_) return message();
  switch (kind_) {
    case Kind::Connection: return "Connection: " + text_;
    case Kind::ResolumeApi: return fmt::format("Resolume API {}: {}", status_, text_);
    case Kind::WebSocket: return "WebSocket: " + text_;
    case Kind::Serialization: return "Serialization: " + json_.display();
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::Io: return "IO: " + text_;
    case Kind::Validation: return "Validation: " + text_;
    case Kind::Internal: return "Internal: " + text_;
  }
  // Reached only for a Kind value outside the enumerators, since the switch covers each of them.
  return text_;
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::Connection: return fmt::format("Connection({:?})", text_);
    case Kind::ResolumeApi: return fmt::format("ResolumeApi {{ status: {}, body: {:?} }}", status_, text_);
    case Kind::WebSocket: return fmt::format("WebSocket({:?})", text_);
    case Kind::Serialization: return fmt::format("Serialization({})", json_.debug());
    case Kind::NotFound: return fmt::format("NotFound({:?})", text_);
    case Kind::Io: return fmt::format("Io({:?})", text_);
    case Kind::Validation: return fmt::format("Validation({:?})", text_);
    case Kind::Internal: return fmt::format("Internal({:?})", text_);
  }
  return text_;
}

}  // namespace ovrel
