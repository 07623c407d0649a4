#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "commands/command_state.h"
#include "models/control.h"
#include "models/project.h"

namespace ovrel {

// One decoded page argument; which alternative is fixed by the argument's type in the command table.
using ArgValue = std::variant<std::string, std::uint64_t, std::optional<std::uint64_t>, std::int64_t, bool, AppConfig,
                              ControlTargetInput, AdoptInput>;

// How a command body ends: the JSON text of its result, or the text it fails with (sent as a JSON string).
struct CommandOutcome {
  bool ok = true;
  std::string text;

  static CommandOutcome result(std::string json) { return {true, std::move(json)}; }
  static CommandOutcome null() { return {true, "null"}; }
  static CommandOutcome failure(std::string text) { return {false, std::move(text)}; }
  static CommandOutcome failure(const AppError& error) { return {false, error.display()}; }
};

// What a body gets: its arguments, decoded in table order, and the host context its row asks for.
class CommandCall {
 public:
  CommandCall(std::string_view name, std::vector<ArgValue> args, const CommandState* state, const AppHandle* app)
      : name_(name), args_(std::move(args)), state_(state), app_(app) {}

  std::string_view name() const { return name_; }
  // The argument at position i of the row, as the type the row declares for it.
  template <class T>
  T& arg(std::size_t i) {
    return std::get<T>(args_.at(i));
  }
  // Only for a row whose context names the state, or the application handle; any other body is answered
  // with an Internal failure.
  const CommandState& state() const {
    if (!state_) throw std::logic_error("command " + std::string(name_) + " takes no application state");
    return *state_;
  }
  const AppHandle& app() const {
    if (!app_) throw std::logic_error("command " + std::string(name_) + " takes no application handle");
    return *app_;
  }

 private:
  std::string_view name_;
  std::vector<ArgValue> args_;
  const CommandState* state_;
  const AppHandle* app_;
};

// A command's body, run as a task of its own; the call lives until the body has ended.
using CommandBody = std::function<boost::asio::awaitable<CommandOutcome>(CommandCall& call)>;
// The body of a command that runs on the thread delivering the call, before the dispatcher returns.
using SyncCommandBody = std::function<CommandOutcome(CommandCall& call)>;

}  // namespace ovrel
