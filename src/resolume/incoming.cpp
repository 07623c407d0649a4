#include "resolume/incoming.h"

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "events/emitters.h"
#include "json/reader.h"
#include "logging/logger.h"
#include "resolume/broadcast_dispatch.h"
#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "runtime/timer.h"

namespace ovrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::connection";
constexpr std::string_view kResolumeMessage = "resolume-message";

std::optional<std::int64_t> signed_integer(const boost::json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  return std::nullopt;
}

std::string_view cut(std::string_view received) { return log::truncate_utf8(received, kReceivedFieldBytes); }

void forward_raw(const ConnectionContext& context, std::string_view text) {
  // The pages may be gone; nothing to do about it here.
  (void)emit_str_event(context.app, kResolumeMessage, text);
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  json::Reader reader(text);
  boost::json::value value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

// Parameter updates are most of what arrives (every write of the program is echoed), so they are read
// straight off the text: the id and the value, the other keys only checked. Anything else, including
// text that is not valid JSON, gives nothing and takes the general path.
struct ScannedUpdate {
  std::int64_t param_id = 0;
  boost::json::value value;
  bool subscribed_answer = false;  // "type" is "parameter_subscribed"
  bool has_value = true;           // false: an answer for a parameter without a value (a trigger)
};

constexpr std::string_view kSubscribedType = "parameter_subscribed";

std::optional<ScannedUpdate> scan_parameter_update(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek() != json::Token::Object || !reader.begin_object("a message")) return std::nullopt;
  std::optional<std::int64_t> id;
  std::optional<boost::json::value> value;
  std::optional<boost::json::value> valuenorm;
  bool subscribed_answer = false;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!reader.next_key(key, more)) return std::nullopt;
    if (!more) break;
    if (!reader.colon()) return std::nullopt;
    // A repeated key takes its later value, as in the general path.
    if (key == "id" || key == "value" || key == "valuenorm") {
      const bool is_id = key == "id";
      const bool is_value = key == "value";
      boost::json::value read;
      if (!reader.read_value(read)) return std::nullopt;
      if (is_id) {
        id = signed_integer(read);
      } else if (is_value) {
        value = std::move(read);
      } else {
        valuenorm = std::move(read);
      }
    } else if (key == "type") {
      boost::json::value read;
      if (!reader.read_value(read)) return std::nullopt;
      subscribed_answer = read.is_string() && read.get_string() == kSubscribedType;
    } else if (!reader.skip_value()) {
      return std::nullopt;
    }
  }
  if (!reader.end_object() || !reader.finish()) return std::nullopt;
  if (!id) return std::nullopt;
  if (!value && !valuenorm) {
    if (!subscribed_answer) return std::nullopt;
    return ScannedUpdate{*id, nullptr, true, false};
  }
  return ScannedUpdate{*id, value ? std::move(*value) : std::move(*valuenorm), subscribed_answer};
}

std::optional<ParameterRoute> find_route(const SubscriptionRegistry::Routes& routes, std::int64_t parameter_id) {
  const auto it = routes.find(parameter_id);
  if (it == routes.end()) return std::nullopt;
  return it->second;
}

enum class UpdateMeaning { Echo, EchoOverChange, NoChange, Kept, Moved, Change };

// What a parameter message means for the copies. A subscription's answer tells the value the copy has
// now: a change only when it differs from what the copy held before the link dropped and is none the
// program wrote there itself (Resolume applied the write, its echo was lost with the link, or it went by
// REST): the user moved it while the program was away. Otherwise, when the copy was known before, it may
// have missed the program's last writes (lost with the link, or sent to ids that went with a restart). An
// update is a change unless it echoes the program's own write, however late that echo comes.
UpdateMeaning meaning_of(SubscriptionRegistry& registry, std::uint64_t generation, std::int64_t param_id,
                         const boost::json::value& value, bool subscribed_answer) {
  if (subscribed_answer) {
    const bool own_write = registry.echoes->take_answer(generation, param_id, value);
    const SubscribedValue seen = take_subscribed_value(registry, param_id, value, generation, own_write);
    OVREL_LOG_DEBUG(kTarget, "ws: parameter_subscribed received", ("param_id", param_id),
                    ("moved_while_away", seen == SubscribedValue::Moved), ("kept", seen == SubscribedValue::Kept));
    if (seen == SubscribedValue::Moved) {
      // The program's writes still on their way there land after the user's move.
      registry.echoes->take_change(generation, param_id);
      return UpdateMeaning::Moved;
    }
    return seen == SubscribedValue::Kept ? UpdateMeaning::Kept : UpdateMeaning::NoChange;
  }
  const UpdateOrigin origin = registry.echoes->take_update(generation, param_id, value);
  OVREL_LOG_DEBUG(kTarget, "ws: parameter_update received", ("param_id", param_id),
                  ("is_echo", origin != UpdateOrigin::Change));
  note_reported_value(registry, param_id, value, generation);
  switch (origin) {
    case UpdateOrigin::Echo:
      return UpdateMeaning::Echo;
    case UpdateOrigin::EchoOverChange:
      return UpdateMeaning::EchoOverChange;
    case UpdateOrigin::Change:
      break;
  }
  return UpdateMeaning::Change;
}

// A copy that may lack the user's newest value (the program's older write landed over the user's change, or a
// new session's answer shows the copy as it was): once it has gone kRestoreAfterQuiet still holding what was
// reported, it gets that value. A person still moving that copy (a drag) makes the newest value there
// themselves and is never written meanwhile.
asio::awaitable<void> give_newest_once_quiet(ConnectionContext context, std::shared_ptr<const IncomingMessageSinks> sinks,
                                             std::uint64_t generation, std::int64_t param_id, ParameterRoute route,
                                             boost::json::value reported, bool answered) {
  auto waiting = runtime::sleep_for(kRestoreAfterQuiet);
  co_await std::move(waiting);
  if (context.is_stale(generation)) co_return;
  const std::vector<boost::json::value> holds = known_values_in_session(*context.subscriptions, {param_id}, generation);
  if (!same_parameter_value(holds.front(), reported)) co_return;
  if (answered) {
    // The sink gives it the newest value there is when it gets to it.
    asio::awaitable<Result<void>> reconciling =
        sinks->reconcile_parameter(route.control_id, route.parameter_path, param_id, std::move(reported));
    co_await propagate_task(sinks, std::move(reconciling), std::move(route.control_id), std::move(route.parameter_path));
    co_return;
  }
  OVREL_LOG_DEBUG(kTarget, "ws: program write landed over a change, restoring the copy", ("param_id", param_id),
                  ("control_id", route.control_id), ("param", route.parameter_path));
  asio::awaitable<Result<void>> restoring = sinks->restore_parameter(route.control_id, route.parameter_path, param_id);
  co_await propagate_task(sinks, std::move(restoring), std::move(route.control_id), std::move(route.parameter_path));
}

// A copy a new session's answer shows moved while the program was away: the other copies of its parameter
// may have been moved then too, and one of them may be in a person's hands still, which the program hears
// only as their answers and moves come in. So the found value is followed once kRestoreAfterQuiet has
// passed with no newer move of the user's on that parameter; a newer move is followed instead and covers it.
asio::awaitable<void> follow_found_move_once_quiet(ConnectionContext context,
                                                   std::shared_ptr<const IncomingMessageSinks> sinks,
                                                   std::uint64_t generation, std::int64_t param_id,
                                                   ParameterRoute route, boost::json::value found,
                                                   std::uint64_t moves_then) {
  auto waiting = runtime::sleep_for(kRestoreAfterQuiet);
  co_await std::move(waiting);
  if (context.is_stale(generation)) co_return;
  if (user_moves_of(*context.subscriptions, route) != moves_then) co_return;
  asio::awaitable<Result<void>> propagation =
      sinks->propagate_parameter(route.control_id, route.parameter_path, param_id, std::move(found));
  co_await propagate_task(sinks, std::move(propagation), std::move(route.control_id), std::move(route.parameter_path));
}

asio::awaitable<void> handle_parameter_update(const ConnectionContext& context,
                                              const std::shared_ptr<const IncomingMessageSinks>& sinks,
                                              std::uint64_t generation, std::int64_t param_id,
                                              boost::json::value value, bool subscribed_answer,
                                              std::string_view text) {
  SubscriptionRegistry& registry = *context.subscriptions;
  const UpdateMeaning meaning = meaning_of(registry, generation, param_id, value, subscribed_answer);
  if (meaning == UpdateMeaning::Echo) co_return;
  // An echo over a change needs its route: the copy gets the user's newest value back.

  std::optional<ParameterRoute> route;
  {
    // Read at once when no writer holds the map, as nearly always: no wait is set up for every update.
    auto routes = registry.routes->try_read();
    if (!routes) routes.emplace(co_await registry.routes->read());
    route = find_route(**routes, param_id);
  }
  const std::uint64_t current = context.session_gen->load();
  if (current != generation) {
    OVREL_LOG_DEBUG(kTarget, "ws: parameter_update abandoned after lookup (stale session)", ("param_id", param_id),
                    ("session_gen", generation), ("current_gen", current));
    co_return;
  }
  if (!route) {
    if (meaning == UpdateMeaning::EchoOverChange) co_return;
    OVREL_LOG_DEBUG(kTarget, "ws: parameter_update lookup miss, forwarding raw", ("param_id", param_id));
    forward_raw(context, text);
    co_return;
  }
  if (meaning == UpdateMeaning::NoChange) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (meaning == UpdateMeaning::Kept || meaning == UpdateMeaning::EchoOverChange) {
    const bool answered = meaning == UpdateMeaning::Kept;
    if (answered ? !sinks->reconcile_parameter : !sinks->restore_parameter) co_return;
    asio::co_spawn(executor,
                   give_newest_once_quiet(context, sinks, generation, param_id, std::move(*route), std::move(value),
                                          answered),
                   asio::detached);
    co_return;
  }
  const std::uint64_t moves = note_user_move(registry, *route);
  if (meaning == UpdateMeaning::Moved) {
    if (!sinks->propagate_parameter) co_return;
    asio::co_spawn(executor,
                   follow_found_move_once_quiet(context, sinks, generation, param_id, std::move(*route),
                                                std::move(value), moves),
                   asio::detached);
    co_return;
  }
  OVREL_LOG_DEBUG(kTarget, "ws: parameter_update routed, spawning propagate", ("param_id", param_id),
                  ("control_id", route->control_id), ("param", route->parameter_path));
  if (!sinks->propagate_parameter) co_return;
  // Called here, in the order the updates arrived: that call fixes their order; the sending runs apart.
  asio::awaitable<Result<void>> propagation =
      sinks->propagate_parameter(route->control_id, route->parameter_path, param_id, std::move(value));
  // Started here on the reader's own executor (the session's strand when connected) and run at once up to
  // its first wait: the round's sets are queued before the reader reads on, with no hop through the
  // scheduler, and the lane goes on by itself while the reader reads the echoes it waits for.
  asio::co_spawn(executor,
                 propagate_task(sinks, std::move(propagation), std::move(route->control_id),
                                std::move(route->parameter_path)),
                 asio::detached);
}

}  // namespace

IncomingMessage classify_incoming_message(boost::json::value value) {
  IncomingMessage out;
  boost::json::object* object = value.if_object();
  if (object == nullptr) return out;

  const boost::json::value* id = object->if_contains("id");
  const std::optional<std::int64_t> integer_id = id != nullptr ? signed_integer(*id) : std::nullopt;
  if (integer_id && (object->contains("value") || object->contains("valuenorm"))) {
    out.kind = IncomingMessage::Kind::ParameterUpdate;
    out.param_id = *integer_id;
    out.message = std::move(*object);
    return out;
  }
  if (const boost::json::value* type = object->if_contains("type"); type != nullptr && type->is_string()) {
    out.kind = IncomingMessage::Kind::TypeTagged;
    out.text = type->get_string();
    return out;
  }
  if (object->contains("layers") && object->contains("columns")) {
    out.kind = IncomingMessage::Kind::CompositionBroadcast;
    return out;
  }
  if (const boost::json::value* error = object->if_contains("error");
      error != nullptr && id != nullptr && id->is_string()) {
    out.kind = IncomingMessage::Kind::MutationResponse;
    out.text = id->get_string();
    if (error->is_string()) out.error = std::string(error->get_string());
    return out;
  }
  return out;
}

asio::awaitable<bool> handle_incoming_text(const ConnectionContext& context,
                                           std::shared_ptr<const IncomingMessageSinks> sinks, std::uint64_t generation,
                                           std::uint64_t ordinal, std::string text) {
  // The monitor saw this message whole on the wire; a broadcast goes to its parse without a first,
  // generic parse.
  const TextMessageInfo info = context.broadcast_monitor->take_message_info(ordinal);
  if (info.is_broadcast) {
    if (context.is_stale(generation)) co_return false;
    asio::awaitable<void> dispatch =
        dispatch_composition_broadcast(info.broadcast_id, context, std::move(text), generation, std::move(sinks));
    co_await std::move(dispatch);
    co_return true;
  }

  if (std::optional<ScannedUpdate> update = scan_parameter_update(text)) {
    if (context.is_stale(generation)) co_return false;
    if (!update->has_value) {
      // No parameter update, and the pages get it as any message with a type; but the answer settles the
      // copy (a trigger) in this session.
      context.subscriptions->echoes->take_answer(generation, update->param_id, nullptr);
      OVREL_LOG_DEBUG(kTarget, "ws: type-tagged message", ("msg_type", kSubscribedType));
      forward_raw(context, text);
      co_return true;
    }
    asio::awaitable<void> handling =
        handle_parameter_update(context, sinks, generation, update->param_id, std::move(update->value),
                                update->subscribed_answer, text);
    co_await std::move(handling);
    co_return true;
  }

  std::optional<boost::json::value> parsed = parse_json(text);
  if (!parsed) {
    if (context.is_stale(generation)) co_return false;
    forward_raw(context, text);
    co_return true;
  }
  IncomingMessage message = classify_incoming_message(std::move(*parsed));
  if (context.is_stale(generation)) co_return false;
  switch (message.kind) {
    case IncomingMessage::Kind::CompositionBroadcast: {
      asio::awaitable<void> dispatch =
          dispatch_composition_broadcast(std::nullopt, context, std::move(text), generation, std::move(sinks));
      co_await std::move(dispatch);
      break;
    }
    case IncomingMessage::Kind::TypeTagged:
      OVREL_LOG_DEBUG(kTarget, "ws: type-tagged message", ("msg_type", cut(message.text)));
      forward_raw(context, text);
      break;
    case IncomingMessage::Kind::Other:
      forward_raw(context, text);
      break;
    case IncomingMessage::Kind::MutationResponse:
      if (message.error) {
        OVREL_LOG_WARN(kTarget, "ws: mutation error", ("id", cut(message.text)), ("error", cut(*message.error)));
      } else {
        OVREL_LOG_DEBUG(kTarget, "ws: mutation ok", ("id", cut(message.text)));
      }
      break;
    case IncomingMessage::Kind::ParameterUpdate:
      // Read off the text above: scan_parameter_update takes exactly the updates this would.
      break;
  }
  co_return true;
}

TextMessageHandler make_incoming_message_handler(std::shared_ptr<const IncomingMessageSinks> sinks) {
  return [sinks = std::move(sinks)](const ConnectionContext& context, std::uint64_t generation, std::uint64_t ordinal,
                                    std::string text) {
    return handle_incoming_text(context, sinks, generation, ordinal, std::move(text));
  };
}

asio::awaitable<void> propagate_task(std::shared_ptr<const IncomingMessageSinks> sinks,
                                     asio::awaitable<Result<void>> propagation, std::string control_id,
                                     std::string parameter_path) {
  Result<void> done = co_await std::move(propagation);
  if (!done) {
    OVREL_LOG_WARN(kTarget, "ws: propagate failed", ("error", done.error()), ("control_id", control_id),
                   ("param", parameter_path));
  }
}

}  // namespace ovrel
