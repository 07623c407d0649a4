#include "services/parameter_service.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "logging/logger.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/echo_ledger.h"
#include "resolume/outgoing_message.h"
#include "resolume/rest.h"
#include "resolume/subscriptions.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "services/control_service.h"
#include "services/effect_operations.h"
#include "services/service_context.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::parameter_service";
constexpr std::string_view kResolveTarget = "ovrel::services::target_service";
// How often the end of the program looks whether the lanes have closed.
constexpr std::chrono::milliseconds kLaneClosePoll{5};

struct LinkedCopy {
  ControlTargetKind kind;
  std::int64_t resolume_id;
  std::int64_t effect_instance_id;
};

// The parameter on the Control's linked copies (or those of `only`, when given), in target order.
struct ResolvedCopies {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> effects;  // the copy of each id
  std::vector<LinkedCopy> missing;    // copies whose parameter id is not known yet
  // Every id came from the subscription map, whose write count this was when it was read.
  bool all_forward = false;
  std::uint64_t forward_writes = 0;
};

bool wanted(const std::vector<std::int64_t>& only, std::int64_t effect_instance_id) {
  return only.empty() || std::find(only.begin(), only.end(), effect_instance_id) != only.end();
}

// The Control's copies that carry an effect, in target order. Read in place: a round needs their ids only.
// `writes` is the list's write count then.
boost::asio::awaitable<Result<std::vector<LinkedCopy>>> linked_copies(ServiceContext& ctx,
                                                                      const std::string& control_id,
                                                                      std::uint64_t& writes) {
  auto controls = co_await ctx.controls->read();
  writes = ctx.controls->writes();
  for (const Control& control : *controls) {
    if (control.id != control_id) continue;
    std::vector<LinkedCopy> copies;
    copies.reserve(control.targets.size());
    for (const ControlTarget& t : control.targets) {
      if (t.effect_instance_id) copies.push_back({t.kind, t.resolume_id, *t.effect_instance_id});
    }
    co_return copies;
  }
  co_return control_not_found(control_id);
}

boost::asio::awaitable<ResolvedCopies> resolve_parameter_ids(ServiceContext& ctx, const std::string& control_id,
                                                             const std::vector<LinkedCopy>& copies,
                                                             const std::string& path,
                                                             const std::vector<std::int64_t>& only) {
  ResolvedCopies resolved;
  resolved.ids.reserve(copies.size());
  resolved.effects.reserve(copies.size());
  std::vector<LinkedCopy> misses;
  {
    // One read lock for all targets: the map is looked up once per copy.
    auto forward = co_await ctx.subscriptions->forward->read();
    resolved.forward_writes = ctx.subscriptions->forward->writes();
    ForwardKey key{control_id, 0, path};
    for (const LinkedCopy& copy : copies) {
      if (!wanted(only, copy.effect_instance_id)) continue;
      key.effect_instance_id = copy.effect_instance_id;
      auto it = forward->find(key);
      if (it != forward->end()) {
        OVREL_LOG_DEBUG(kResolveTarget, "resolve: forward hit", ("control_id", control_id), ("param", path),
                        ("eid", copy.effect_instance_id), ("param_id", it->second));
        resolved.ids.push_back(it->second);
      } else {
        // Resolved from the cache below, keeping the target order.
        resolved.ids.push_back(0);
        misses.push_back(copy);
      }
      resolved.effects.push_back(copy.effect_instance_id);
    }
  }
  resolved.all_forward = misses.empty();
  if (!misses.empty()) {
    std::size_t miss = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < resolved.ids.size(); ++i) {
      if (resolved.ids[i] == 0) {
        const LinkedCopy& copy = misses[miss++];
        auto looking = ctx.cache->cached_parameter_id(copy.kind, copy.resolume_id, copy.effect_instance_id, path);
        std::optional<std::int64_t> found = co_await std::move(looking);
        if (!found) {
          OVREL_LOG_DEBUG(kResolveTarget, "resolve: forward miss and cache fallback miss", ("control_id", control_id),
                          ("param", path), ("eid", copy.effect_instance_id), ("target_kind", display_name(copy.kind)));
          resolved.missing.push_back(copy);
          continue;
        }
        OVREL_LOG_DEBUG(kResolveTarget, "resolve: cache fallback hit", ("control_id", control_id), ("param", path),
                        ("eid", copy.effect_instance_id), ("param_id", *found));
        resolved.ids[i] = *found;
      }
      resolved.ids[kept] = resolved.ids[i];
      resolved.effects[kept] = resolved.effects[i];
      ++kept;
    }
    resolved.ids.resize(kept);
    resolved.effects.resize(kept);
  }
  OVREL_LOG_DEBUG(kResolveTarget, "resolve: done", ("control_id", control_id), ("param", path),
                  ("pairs_len", resolved.ids.size()));
  co_return resolved;
}

// What a round wrote, or that it was held back by a broadcast and must be sent again once that is over.
struct RoundOutcome {
  std::vector<std::int64_t> written;
  bool held = false;
  // Sets the outgoing queue had no room for: the lane sends its newest value again once it has.
  bool queue_full = false;
  // The sequence number of the round's first write awaiting its echo (0: none awaits one).
  std::uint64_t first_awaited = 0;
};

boost::asio::awaitable<Result<RoundOutcome>> apply_changes(ServiceContext& ctx, std::vector<ParameterChange> changes,
                                                           bool hold_during_broadcast);

// One round of a lane: one value to every other copy (or to the copies the update is for).
boost::asio::awaitable<Result<RoundOutcome>> propagate_once(ServiceContext& ctx, const std::string& lane,
                                                            const std::string& control_id, const std::string& path,
                                                            const PropagationLanes::Update& update,
                                                            bool hold_during_broadcast) {
  ResolvedCopies resolved;
  // A plan holds for an update to every copy; one for some copies only is resolved each time.
  const bool plannable = update.only.empty();
  std::shared_ptr<const FanoutPlans::Plan> plan;
  if (plannable) plan = ctx.fanout_plans.find(lane, ctx.controls->writes(), ctx.subscriptions->forward->writes());
  if (!plan) {
    std::uint64_t controls_writes = 0;
    auto getting = linked_copies(ctx, control_id, controls_writes);
    Result<std::vector<LinkedCopy>> copies = co_await std::move(getting);
    if (!copies) co_return copies.error();

    OVREL_LOG_DEBUG(kTarget, "propagate: enter", ("control_id", control_id), ("param", path),
                    ("source_id", update.source_id), ("linked_count", copies->size()));
    if (copies->size() < 2) {
      OVREL_LOG_DEBUG(kTarget, "propagate: skip (<=1 linked target)", ("control_id", control_id));
      co_return RoundOutcome{};
    }

    auto resolving = resolve_parameter_ids(ctx, control_id, *copies, path, update.only);
    resolved = co_await std::move(resolving);
    if (plannable && resolved.all_forward) {
      ctx.fanout_plans.keep(lane, {controls_writes, resolved.forward_writes, resolved.ids, resolved.effects});
    }
  }
  // A copy whose parameter is not known yet does not hold the others back; it is given the newest value
  // once its id is learned.
  for (const LinkedCopy& copy : resolved.missing) {
    if (ctx.owed_values.owe(ForwardKey{control_id, copy.effect_instance_id, path}, update.value)) {
      OVREL_LOG_WARN(kTarget, "propagate: copy not resolvable yet, its value waits for its parameter id",
                     ("control_id", control_id), ("param", path), ("eid", copy.effect_instance_id),
                     ("target_kind", display_name(copy.kind)));
    }
  }
  const std::vector<std::int64_t>& ids = plan ? plan->ids : resolved.ids;
  const std::vector<std::int64_t>& effects = plan ? plan->effects : resolved.effects;
  if (!ctx.owed_values.empty()) {
    for (std::int64_t effect : effects) ctx.owed_values.settle(ForwardKey{control_id, effect, path});
  }

  std::vector<ParameterChange> changes;
  changes.reserve(ids.size());
  for (std::int64_t id : ids) {
    // The copy the user moved holds the value already, unless the program's older write landed over it.
    if (id != update.source_id || update.write_source) changes.push_back({id, update.value});
  }
  OVREL_LOG_DEBUG(kTarget, "propagate: resolved", ("control_id", control_id), ("resolved_pairs", ids.size()),
                  ("propagation_pairs", changes.size()));
  if (changes.empty()) co_return RoundOutcome{};

  auto applying = apply_changes(ctx, std::move(changes), hold_during_broadcast);
  Result<RoundOutcome> written = co_await std::move(applying);
  co_return written;
}

}  // namespace

namespace {

boost::asio::awaitable<Result<void>> nothing_to_run() { co_return Result<void>{}; }

// Until Resolume has echoed a write of the round just sent (or a later one): it has read that far, so
// what it has not read yet is at most one round, and values that come meanwhile are superseded by the
// newest instead of queued behind it. When Resolume echoes nothing at all for kAheadWait (the round
// changed nothing there, or Resolume stalls), the wait ends all the same. True when it waited.
boost::asio::awaitable<bool> wait_for_resolume(ServiceContext& ctx, std::uint64_t first_awaited) {
  if (first_awaited == 0) co_return false;
  EchoLedger& ledger = *ctx.subscriptions->echoes;
  if (ledger.progress().level() >= first_awaited) co_return false;
  for (;;) {
    auto waiting = ledger.progress().reached_within(first_awaited, kAheadWait);
    if (co_await std::move(waiting)) break;
    if (std::chrono::steady_clock::now() - ledger.last_progress() >= kAheadWait) break;
  }
  co_return true;
}

// Until no composition broadcast is received or applied, or kBroadcastHoldLimit has passed; true when
// the window ended in time.
boost::asio::awaitable<bool> wait_out_broadcast(ServiceContext& ctx) {
  const BroadcastMonitor& monitor = *ctx.connection.broadcast_monitor;
  const auto deadline = std::chrono::steady_clock::now() + kBroadcastHoldLimit;
  while (monitor.is_busy()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto pausing = runtime::sleep_for(kBroadcastPoll);
    co_await std::move(pausing);
  }
  co_return true;
}

// Replaces a value about to be sent with the newest one that arrived meanwhile, unless that one only hands
// some copies a value and `current` goes to them all. A trigger is sent as it is.
void take_newest(PropagationLanes& lanes, const std::string& lane, PropagationLanes::Update& current) {
  if (current.value.is_null()) return;
  std::optional<PropagationLanes::Update> newer = lanes.take_waiting(lane);
  if (!newer) return;
  if (!newer->only.empty() && current.only.empty()) return;
  current = std::move(*newer);
}

// Runs the lane until no newer update waits; the first failure is the result, the rounds after it
// still run so that the newest value is never lost. A round held back by a broadcast, or by an outgoing
// queue without room, goes again once that is over, with the newest value that arrived meanwhile (the
// copies that have it already are left out).
boost::asio::awaitable<Result<void>> run_lane(ServiceContext& ctx, std::string lane, std::string control_id,
                                              std::string parameter_path, PropagationLanes::Update update) {
  Result<void> first = Result<void>{};
  bool hold = true;
  for (;;) {
    auto round = propagate_once(ctx, lane, control_id, parameter_path, update, hold);
    Result<RoundOutcome> outcome = co_await std::move(round);
    if (outcome && outcome->held) {
      auto waiting = wait_out_broadcast(ctx);
      hold = co_await std::move(waiting);
      take_newest(ctx.propagation_lanes, lane, update);
      continue;
    }
    hold = true;
    if (outcome && outcome->queue_full) {
      auto pausing = runtime::sleep_for(kQueueFullPause);
      co_await std::move(pausing);
      take_newest(ctx.propagation_lanes, lane, update);
      continue;
    }
    if (!outcome && first) first = outcome.error();
    // The lane stays open until Resolume has read this round: what comes meanwhile waits in it, and only
    // the newest value goes next.
    auto pacing = wait_for_resolume(ctx, outcome ? outcome->first_awaited : 0);
    co_await std::move(pacing);
    std::optional<PropagationLanes::Update> newer = ctx.propagation_lanes.next(lane);
    if (!newer) break;
    update = std::move(*newer);
  }
  co_return first;
}

std::string lane_key(const std::string& control_id, const std::string& parameter_path) {
  std::string lane;
  lane.reserve(control_id.size() + 1 + parameter_path.size());
  lane.append(control_id).push_back('\n');
  lane.append(parameter_path);
  return lane;
}

// Triggers the outgoing queue had no room for, sent as soon as it has: none stands for another, so none
// is dropped while the session lasts. The ids sent.
boost::asio::awaitable<std::vector<std::int64_t>> queue_triggers_when_room(ServiceContext& ctx,
                                                                          std::vector<std::int64_t> triggers) {
  std::vector<std::int64_t> sent;
  while (!triggers.empty()) {
    auto pausing = runtime::sleep_for(kQueueFullPause);
    co_await std::move(pausing);
    std::vector<WrittenValue> writes;
    writes.reserve(triggers.size());
    for (std::int64_t id : triggers) writes.push_back({id, nullptr});
    auto queueing = send_writes(*ctx.connection.ws_sender, *ctx.subscriptions, ctx.current_gen(), std::move(writes), {});
    const SentWrites queued = co_await std::move(queueing);
    std::vector<std::int64_t> still;
    for (std::size_t i = 0; i < triggers.size(); ++i) {
      const SendOutcome outcome = queued.outcomes[i].value_or(SendOutcome::Sent);
      if (outcome == SendOutcome::Sent) {
        sent.push_back(triggers[i]);
      } else if (outcome == SendOutcome::QueueFull) {
        still.push_back(triggers[i]);
      } else {
        OVREL_LOG_WARN(kTarget, "trigger enqueue failed (no REST fallback for trigger semantics)",
                       ("error", send_outcome_text(outcome)), ("param_id", triggers[i]));
      }
    }
    triggers = std::move(still);
  }
  co_return sent;
}

boost::asio::awaitable<Result<RoundOutcome>> apply_changes(ServiceContext& ctx, std::vector<ParameterChange> changes,
                                                           bool hold_during_broadcast) {
  const BroadcastMonitor& monitor = *ctx.connection.broadcast_monitor;
  if (monitor.is_receiving() || monitor.is_processing()) {
    if (hold_during_broadcast) {
      OVREL_LOG_DEBUG(kTarget, "apply_parameter_changes: held during broadcast busy window",
                      ("pairs_len", changes.size()));
      co_return RoundOutcome{{}, true};
    }
    OVREL_LOG_DEBUG(kTarget, "apply_parameter_changes: skipped during broadcast busy window",
                    ("pairs_len", changes.size()));
    co_return RoundOutcome{};
  }
  bool connected = false;
  {
    // Taken at once when free, as it nearly always is: no wait is set up for every round.
    auto status = ctx.connection.status->try_lock();
    if (!status) status.emplace(co_await ctx.connection.status->lock());
    connected = **status == ConnectionStatus::Connected;
  }

  RoundOutcome outcome;
  std::vector<std::int64_t>& written = outcome.written;
  std::vector<const ParameterChange*> by_rest;
  if (connected) {
    // Recorded in the echo ledger as they go on the wire: Resolume may echo a write before the sender
    // learns it was sent. A set that would change nothing is not sent at all: its echo may or may not come.
    const std::uint64_t session = ctx.current_gen();
    SentWrites queued;
    {
      std::vector<std::int64_t> ids;
      ids.reserve(changes.size());
      std::vector<WrittenValue> writes;
      writes.reserve(changes.size());
      for (const ParameterChange& change : changes) {
        ids.push_back(change.param_id);
        writes.push_back({change.param_id, change.value});
      }
      std::vector<boost::json::value> known = known_values_in_session(*ctx.subscriptions, ids, session);
      auto queueing =
          send_writes(*ctx.connection.ws_sender, *ctx.subscriptions, session, std::move(writes), std::move(known));
      queued = co_await std::move(queueing);
    }
    std::size_t unchanged = 0;
    std::vector<std::int64_t> triggers_waiting;
    std::size_t sets_waiting = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const ParameterChange& change = changes[i];
      const bool trigger = change.value.is_null();
      if (!queued.outcomes[i]) {
        ++unchanged;
        continue;
      }
      const SendOutcome sent = *queued.outcomes[i];
      if (sent == SendOutcome::Sent) {
        written.push_back(change.param_id);
        if (outcome.first_awaited == 0 && !trigger) outcome.first_awaited = queued.round.sequence[i];
      } else if (sent == SendOutcome::QueueFull) {
        // Sent later, behind what is queued: a write by REST now could overtake the older sets queued.
        if (trigger) {
          triggers_waiting.push_back(change.param_id);
        } else {
          ++sets_waiting;
        }
      } else if (!trigger) {
        OVREL_LOG_WARN(kTarget, "set enqueue failed, queueing REST fallback", ("error", send_outcome_text(sent)),
                       ("param_id", change.param_id));
        by_rest.push_back(&change);
      } else {
        OVREL_LOG_WARN(kTarget, "trigger enqueue failed (no REST fallback for trigger semantics)",
                       ("error", send_outcome_text(sent)), ("param_id", change.param_id));
      }
    }
    OVREL_LOG_DEBUG(kTarget, "apply_parameter_changes: enter", ("pairs_len", changes.size()),
                    ("is_connected", connected), ("transport", "ws"), ("unchanged", unchanged));
    if (sets_waiting > 0 || !triggers_waiting.empty()) {
      OVREL_LOG_DEBUG(kTarget, "outgoing queue full, writes wait for room", ("sets", sets_waiting),
                      ("triggers", triggers_waiting.size()));
    }
    outcome.queue_full = sets_waiting > 0;
    if (!triggers_waiting.empty()) {
      auto waiting = queue_triggers_when_room(ctx, std::move(triggers_waiting));
      const std::vector<std::int64_t> late = co_await std::move(waiting);
      written.insert(written.end(), late.begin(), late.end());
    }
  } else {
    OVREL_LOG_DEBUG(kTarget, "apply_parameter_changes: enter", ("pairs_len", changes.size()),
                    ("is_connected", connected), ("transport", "rest"), ("unchanged", 0));
    std::size_t dropped = 0;
    for (const ParameterChange& change : changes) {
      if (change.value.is_null()) {
        ++dropped;
        OVREL_LOG_WARN(kTarget, "trigger dropped: WS disconnected and no REST equivalent",
                       ("param_id", change.param_id));
      } else {
        by_rest.push_back(&change);
      }
    }
    if (dropped > 0) OVREL_LOG_WARN(kTarget, "trigger dropped (disconnected)", ("dropped_triggers", dropped));
  }
  if (by_rest.empty()) co_return outcome;

  std::vector<Result<void>> results;
  {
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    const RestClient* rest = &client;
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<runtime::TaskHandle<Result<void>>> puts;
    puts.reserve(by_rest.size());
    // A PUT's value is the program's own when Resolume reports it, in this session or the next.
    EchoLedger* ledger = ctx.subscriptions->echoes.get();
    for (const ParameterChange* change : by_rest) {
      const std::uint64_t token = ledger->record_rest(change->param_id, change->value);
      puts.push_back(runtime::spawn(executor, [rest, change, ledger, token]() -> boost::asio::awaitable<Result<void>> {
        auto putting = put_parameter(*rest, change->param_id, change->value);
        Result<void> put = co_await std::move(putting);
        ledger->rest_answered(change->param_id, token, put.ok());
        co_return put;
      }));
    }
    for (auto& put : puts) {
      auto joining = put.join();
      Result<Result<void>> joined = co_await std::move(joining);
      results.push_back(joined ? std::move(*joined) : Result<void>(joined.error()));
    }
  }
  // A PUT to an id that went with a restart of Resolume finds nothing; the copy's new id is judged at its
  // first answer, and a copy found without the lane's newest value is given it then (reconcile_parameter).
  Result<void> joined = join_error_messages(results);
  if (!joined) co_return joined.error();
  for (const ParameterChange* change : by_rest) written.push_back(change->param_id);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<Result<void>> propagate_parameter(ServiceContext& ctx, std::string control_id,
                                                         std::string parameter_path, std::int64_t source_id,
                                                         boost::json::value value) {
  std::string lane = lane_key(control_id, parameter_path);
  PropagationLanes::Update update{source_id, std::move(value), {}, false};
  // Entered here, not when awaited: the caller's order is the lane's order.
  if (!ctx.propagation_lanes.enter(lane, update)) return nothing_to_run();
  return run_lane(ctx, std::move(lane), std::move(control_id), std::move(parameter_path), std::move(update));
}

boost::asio::awaitable<Result<void>> restore_parameter(ServiceContext& ctx, std::string control_id,
                                                       std::string parameter_path, std::int64_t parameter_id) {
  std::string lane = lane_key(control_id, parameter_path);
  PropagationLanes::Update update;
  if (!ctx.propagation_lanes.restore(lane, parameter_id, update)) return nothing_to_run();
  return run_lane(ctx, std::move(lane), std::move(control_id), std::move(parameter_path), std::move(update));
}

namespace {

// The copy (effect instance id) of the Control whose parameter at `path` has this id now.
boost::asio::awaitable<std::optional<std::int64_t>> copy_of(ServiceContext& ctx, const std::string& control_id,
                                                            const std::string& path, std::int64_t parameter_id) {
  auto forward = ctx.subscriptions->forward->try_read();
  if (!forward) forward.emplace(co_await ctx.subscriptions->forward->read());
  const SubscriptionRegistry::Forward& map = **forward;
  for (auto it = map.lower_bound(ForwardKey{control_id, std::numeric_limits<std::int64_t>::min(), {}});
       it != map.end() && it->first.control_id == control_id; ++it) {
    if (it->second == parameter_id && it->first.parameter_path == path) co_return it->first.effect_instance_id;
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<Result<void>> reconcile_parameter(ServiceContext& ctx, std::string control_id,
                                                         std::string parameter_path, std::int64_t parameter_id,
                                                         boost::json::value held) {
  std::string lane = lane_key(control_id, parameter_path);
  if (!ctx.propagation_lanes.lacks_latest(lane, held)) co_return Result<void>{};
  const std::uint64_t session = ctx.current_gen();
  auto looking = copy_of(ctx, control_id, parameter_path, parameter_id);
  const std::optional<std::int64_t> copy = co_await std::move(looking);
  if (!copy) co_return Result<void>{};
  // Only while the answer is still the newest word of the copy: a report since (the user moving it in this
  // session, or the program's write landing) is followed as such.
  const std::vector<boost::json::value> now = known_values_in_session(*ctx.subscriptions, {parameter_id}, session);
  if (ctx.current_gen() != session || now.front().is_null() || !same_parameter_value(now.front(), held)) {
    co_return Result<void>{};
  }
  OVREL_LOG_DEBUG(kTarget, "propagate: a copy kept its value through the drop, giving it the newest",
                  ("control_id", control_id), ("param", parameter_path), ("param_id", parameter_id));
  PropagationLanes::Update update;
  if (!ctx.propagation_lanes.reconcile(lane, *copy, held, update)) co_return Result<void>{};
  auto running = run_lane(ctx, std::move(lane), std::move(control_id), std::move(parameter_path), std::move(update));
  Result<void> done = co_await std::move(running);
  co_return done;
}

boost::asio::awaitable<Result<std::vector<std::int64_t>>> apply_parameter_changes(ServiceContext& ctx,
                                                                                  std::vector<ParameterChange> changes) {
  auto applying = apply_changes(ctx, std::move(changes), false);
  Result<RoundOutcome> outcome = co_await std::move(applying);
  if (!outcome) co_return outcome.error();
  co_return std::move(outcome->written);
}

boost::asio::awaitable<void> deliver_owed_values(ServiceContext& ctx, const Control& control) {
  if (ctx.owed_values.empty()) co_return;
  std::vector<OwedValues::Owed> owed = ctx.owed_values.of_control(control.id);
  if (owed.empty()) co_return;
  std::shared_ptr<ServiceContext> shared = ctx.weak_from_this().lock();
  if (!shared) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (OwedValues::Owed& entry : owed) {
    std::string lane = lane_key(control.id, entry.parameter_path);
    PropagationLanes::Update update{0, std::move(entry.value), std::move(entry.effect_instance_ids)};
    if (!ctx.propagation_lanes.enter(lane, update)) continue;
    // Not awaited: the state worker calls this, and the lane may wait for the broadcast it is applying.
    runtime::spawn(executor, [shared, lane = std::move(lane), control_id = control.id, path = entry.parameter_path,
                              update = std::move(update)]() mutable -> boost::asio::awaitable<void> {
      auto running = run_lane(*shared, std::move(lane), std::move(control_id), path, std::move(update));
      Result<void> done = co_await std::move(running);
      if (!done) {
        OVREL_LOG_WARN(kTarget, "propagate: owed value not delivered", ("error", done.error()), ("param", path));
      }
    });
  }
}

boost::asio::awaitable<bool> end_propagation(ServiceContext& ctx, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ctx.subscriptions->echoes->clear();
  while (!ctx.propagation_lanes.idle()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    auto pausing = runtime::sleep_for(kLaneClosePoll);
    co_await std::move(pausing);
  }
  co_return true;
}

IncomingMessageSinks::RestoreParameter parameter_restoration(std::weak_ptr<ServiceContext> services) {
  return [services = std::move(services)](std::string control_id, std::string path,
                                          std::int64_t parameter_id) -> boost::asio::awaitable<Result<void>> {
    std::shared_ptr<ServiceContext> ctx = services.lock();
    if (!ctx) return nothing_to_run();
    ServiceContext& services_now = *ctx;
    return runtime::holding(std::move(ctx), restore_parameter(services_now, std::move(control_id), std::move(path),
                                                           parameter_id));
  };
}

IncomingMessageSinks::ReconcileParameter parameter_reconciliation(std::weak_ptr<ServiceContext> services) {
  return [services = std::move(services)](std::string control_id, std::string path, std::int64_t parameter_id,
                                          boost::json::value held) -> boost::asio::awaitable<Result<void>> {
    std::shared_ptr<ServiceContext> ctx = services.lock();
    if (!ctx) return nothing_to_run();
    ServiceContext& services_now = *ctx;
    return runtime::holding(std::move(ctx), reconcile_parameter(services_now, std::move(control_id), std::move(path),
                                                             parameter_id, std::move(held)));
  };
}

IncomingMessageSinks::PropagateParameter parameter_propagation(std::weak_ptr<ServiceContext> services) {
  return [services = std::move(services)](std::string control_id, std::string path, std::int64_t source_id,
                                          boost::json::value value)
             -> boost::asio::awaitable<Result<void>> {
    std::shared_ptr<ServiceContext> ctx = services.lock();
    if (!ctx) return nothing_to_run();
    ServiceContext& services_now = *ctx;
    return runtime::holding(std::move(ctx), propagate_parameter(services_now, std::move(control_id), std::move(path),
                                                             source_id, std::move(value)));
  };
}

}  // namespace ovrel
