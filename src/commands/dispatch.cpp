/*
 * Turns IPC calls into command runs. make_invoke_handler puts the table and the command state in
 * one shared Dispatcher and returns a handler that looks up the call's row. The handler decodes
 * the arguments by key from the JSON payload in table order and builds a CommandCall carrying the
 * state and app handle only when the row's context flags ask for them. A synchronous row runs and
 * answers inside the handler. An asynchronous one is posted to the state's executor and spawned as
 * a detached coroutine that answers when done. Decoding refusals and anything thrown become
 * failures, so each taken call is answered once.
 */
#include "commands/dispatch.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "json/reader.h"
#include "runtime/task.h"

namespace ovrel {

namespace {

// Where each key's value lies in the payload text; a later repeat of a key wins. Values are only walked over
// here: one that cannot be read matters only if an argument names its key, and then that argument says why.
struct KeyedValue {
  // The key as decoded from the payload.
  std::string key;
  // A view into the payload string, valid only while that string lives.
  std::string_view text;
};

// Any structural error gives an empty list, the same as a non-object payload, so each required
// argument then reports its key as missing.
std::vector<KeyedValue> payload_keys(std::string_view payload) {
  std::vector<KeyedValue> keys;
  json::Reader r(payload);
  if (r.peek() != json::Token::Object || !r.begin_object("a map")) return keys;
  std::string key;
  while (true) {
    bool more = false;
    if (!r.next_key(key, more)) return {};
    if (!more) break;
    if (!r.colon()) return {};
    // Offsets before and after skipping give the raw text of the value, which decode_args later
    // parses again on its own.
    const std::size_t start = r.offset();
    if (!r.skip_value_unchecked()) return {};
    keys.push_back(KeyedValue{key, payload.substr(start, r.offset() - start)});
  }
  if (!r.end_object() || !r.finish()) return {};
  return keys;
}

const KeyedValue* find_key(const std::vector<KeyedValue>& keys, std::string_view key) {
  // Searched from the back so the last repeat of a key wins.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

// Each case emplaces its alternative first, so `out` holds the expected type even when reading
// fails.
bool read_value(json::Reader& r, ArgType type, ArgValue& out) {
  switch (type) {
    case ArgType::Text:
      return r.read_string(out.emplace<std::string>());
    case ArgType::Unsigned:
      return r.read_u64(out.emplace<std::uint64_t>());
    case ArgType::OptionalUnsigned: {
      auto& value = out.emplace<std::optional<std::uint64_t>>();
      // A JSON null, like a missing key, gives an empty optional.
      if (r.consume_null()) return true;
      return r.read_u64(value.emplace());
    }
    case ArgType::Signed64:
      return r.read_i64(out.emplace<std::int64_t>());
    case ArgType::Boolean:
      return r.read_bool(out.emplace<bool>());
    case ArgType::AppConfig:
      return read_app_config(r, out.emplace<AppConfig>());
    case ArgType::ControlTargetInput:
      return read_control_target_input(r, out.emplace<ControlTargetInput>());
    case ArgType::AdoptInput:
      return read_adopt_input(r, out.emplace<AdoptInput>());
  }
  // Reached only for an ArgType value outside the enumerators.
  return false;
}

// The arguments in table order, or the text of the first one that fails; later ones are not looked at.
std::variant<std::vector<ArgValue>, std::string> decode_args(const CommandRow& row, const CommandPayload& payload) {
  std::vector<ArgValue> args;
  // A command without arguments ignores the payload entirely, even a bytes payload or an
  // unreadable one.
  if (row.args.empty()) return args;
  args.reserve(row.args.size());
  std::vector<KeyedValue> keys;
  // A bytes payload leaves `keys` empty; the loop refuses it at the first argument.
  if (payload.kind == CommandPayload::Kind::Json) keys = payload_keys(payload.data);
  auto refuse = [&row](const CommandArg& arg, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", arg.key, row.name, reason);
  };
  for (const CommandArg& arg : row.args) {
    if (payload.kind == CommandPayload::Kind::Bytes) {
      return refuse(arg, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     row.name, arg.key));
    }
    const KeyedValue* found = find_key(keys, arg.key);
    if (!found) {
      // Only OptionalUnsigned may be absent; it then decodes as an empty optional.
      if (arg.type != ArgType::OptionalUnsigned) {
        return refuse(arg, fmt::format("command {} missing required key {}", row.name, arg.key));
      }
      args.emplace_back(std::optional<std::uint64_t>());
      continue;
    }
    json::Reader r(found->text);
    ArgValue value;
    // The reader's own description, without its position: the value stands alone here.
    if (!read_value(r, arg.type, value)) return refuse(arg, r.error().message);
    args.push_back(std::move(value));
  }
  return args;
}

void answer(Responder& responder, CommandOutcome outcome) {
  // outcome.text carries the answer in both cases: the result text on success, the error text on
  // failure.
  if (outcome.ok) {
    responder.resolve(std::move(outcome.text));
  } else {
    responder.reject(outcome.text);
  }
}

// A body that throws still answers once, with what it threw.
CommandOutcome thrown(std::exception_ptr failure) {
  // The description from runtime::describe_failure becomes an internal AppError.
  return CommandOutcome::failure(AppError::internal(runtime::describe_failure(failure)));
}

// Held through shared_ptr<const>, so the table and state outlive any detached coroutine still
// running and are never changed by a call.
struct Dispatcher {
  CommandTable table;
  CommandState state;

  // The call as its body sees it, or the text of the argument that refused it.
  std::variant<CommandCall, std::string> prepare(const CommandRow& row, const CommandPayload& payload) const {
    auto decoded = decode_args(row, payload);
    if (auto* refused = std::get_if<std::string>(&decoded)) return std::move(*refused);
    // The context pointers point into this Dispatcher's own state, so they stay valid as long as
    // the dispatcher does.
    return CommandCall(row.name, std::get<std::vector<ArgValue>>(std::move(decoded)),
                       (row.context & kStateContext) ? &state : nullptr,
                       (row.context & kAppContext) ? &state.app : nullptr);
  }
};

// Owns a dispatcher reference and the call by value, so it keeps working after the handler
// returns; `row` points into the dispatcher's table, kept alive by that same reference.
boost::asio::awaitable<void> run_call(std::shared_ptr<const Dispatcher> dispatcher, const CommandRow* row,
                                      IpcCall call) {
  CommandOutcome outcome;
  // Preparing the call and starting the body both sit inside the try, so a throw at any step still
  // leads to exactly one answer.
  try {
    auto prepared = dispatcher->prepare(*row, call.payload);
    if (auto* refused = std::get_if<std::string>(&prepared)) {
      outcome = CommandOutcome::failure(std::move(*refused));
    } else {
      auto work = row->body(std::get<CommandCall>(prepared));
      outcome = co_await std::move(work);
    }
  } catch (...) {
    outcome = thrown(std::current_exception());
  }
  answer(call.responder, std::move(outcome));
}

// The same steps as run_call without suspension, answering before the handler returns.
void run_sync_call(const Dispatcher& dispatcher, const CommandRow& row, IpcCall& call) {
  CommandOutcome outcome;
  try {
    auto prepared = dispatcher.prepare(row, call.payload);
    if (auto* refused = std::get_if<std::string>(&prepared)) {
      outcome = CommandOutcome::failure(std::move(*refused));
    } else {
      outcome = row.sync_body(std::get<CommandCall>(prepared));
    }
  } catch (...) {
    outcome = thrown(std::current_exception());
  }
  answer(call.responder, std::move(outcome));
}

}  // namespace

InvokeHandler make_invoke_handler(const CommandTable& table, CommandState state) {
  // The table is copied into the dispatcher, so later changes to the caller's table have no effect
  // on it.
  auto dispatcher = std::make_shared<const Dispatcher>(Dispatcher{table, std::move(state)});
  return [dispatcher](IpcCall& call) -> bool {
    const CommandRow* row = dispatcher->table.find(call.name);
    // Returning false leaves the call and its responder untouched for the caller to answer.
    if (!row || !row->bound()) return false;
    if (!row->async) {
      run_sync_call(*dispatcher, *row, call);
      return true;
    }
    // Posted, so that the call returns before any of the command's work even on a runtime thread.
    boost::asio::post(dispatcher->state.executor, [dispatcher, row, call = std::move(call)]() mutable {
      // The executor is copied before `dispatcher` is moved into run_call's parameter; in a single
      // co_spawn expression, the argument order would otherwise let it be read from a moved-from
      // pointer.
      const boost::asio::any_io_executor executor = dispatcher->state.executor;
      boost::asio::co_spawn(executor, run_call(std::move(dispatcher), row, std::move(call)), boost::asio::detached);
    });
    return true;
  };
}

void dispatch_call(const InvokeHandler& invoke_handler, IpcCall call) {
  // A call the handler does not take is rejected here with the name as sent.
  if (invoke_handler(call)) return;
  call.responder.reject(fmt::format("Command {} not found", call.name));
}

}  // namespace ovrel
