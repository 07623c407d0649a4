#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/json_error.h"

namespace ovrel {

// The program's one error type. Its display text is the form in which a failure reaches log fields and
// the user interface.
class AppError {
 public:
  enum class Kind { Connection, ResolumeApi, WebSocket, Serialization, NotFound, Io, Validation, Internal };

  static AppError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static AppError resolume_api(std::uint16_t status, std::string body) {
    AppError e{Kind::ResolumeApi, std::move(body)};
    e.status_ = status;
    return e;
  }
  static AppError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static AppError serialization(json::Error error) {
    AppError e{Kind::Serialization, {}};
    e.json_ = std::move(error);
    return e;
  }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // The system's message followed by " (os error N)".
  static AppError io(std::error_code code);
  static AppError io_errno(int error_number) { return io(std::error_code(error_number, std::generic_category())); }
  static AppError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  // An error of that kind whose display is the text alone, for the few answers that the user interface
  // receives without the kind's prefix.
  static AppError unprefixed(Kind kind, std::string text) {
    AppError e{kind, std::move(text)};
    e.unprefixed_ = true;
    return e;
  }

  Kind kind() const { return kind_; }
  // The payload text; for ResolumeApi the body, for Serialization the JSON error's display.
  std::string message() const;
  std::uint16_t status() const { return status_; }
  const json::Error& json_error() const { return json_; }

  std::string display() const;
  std::string debug() const;

  friend bool operator==(const AppError& a, const AppError& b) { return a.display() == b.display() && a.kind_ == b.kind_; }

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  bool unprefixed_ = false;
  json::Error json_;
};

// A value or an AppError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  AppError& error() & { return std::get<1>(state_); }
  const AppError& error() const& { return std::get<1>(state_); }
  AppError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, AppError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  AppError& error() & { return *error_; }
  const AppError& error() const& { return *error_; }
  AppError&& error() && { return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

}  // namespace ovrel
