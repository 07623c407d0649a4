/*
 * Keeps, for the whole run, the link between Resolume parameter ids and the Controls that use
 * them, and queues the subscribe, write and unsubscribe messages for those ids. subscribe_control
 * walks each effect copy's cached parameter paths. It records the id's route and its forward entry
 * (Control, effect, path to id), hands a replaced id to forget_parameter, and sends a subscription
 * only when the session set lacks the id. send_writes and send_subscription record in the echo
 * ledger while holding the sender lock, so the ledger's order is the queue's. Answers come back
 * through take_subscribed_value, which judges them against known_values and any predecessor of a
 * replaced id, with the connection's session generation deciding which marks and values still
 * count.
 */
#include "resolume/subscriptions.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"

namespace ovrel {

namespace {

constexpr std::string_view kConnectionTarget = "ovrel::resolume::connection";
constexpr std::string_view kSubscriptionTarget = "ovrel::resolume::subscription";

// The status lock is held only for the read, so the answer can be stale by the time the caller
// acts on it.
boost::asio::awaitable<bool> is_connected(const ConnectionState& connection) {
  auto status = co_await connection.status->lock();
  co_return *status == ConnectionStatus::Connected;
}

// True when the parameter still has to be subscribed in the current session.
boost::asio::awaitable<bool> needs_subscribe(const ConnectionState& connection, SubscriptionRegistry& registry,
                                             std::int64_t id) {
  // The generation is read before the lock, and a set that still belongs to an earlier session is
  // emptied here rather than when the session changes: with set generation 3 and connection
  // generation 4, the set is cleared and every id needs subscribing again.
  const std::uint64_t generation = connection.session_gen->load();
  auto subscribed = co_await registry.subscribed->lock();
  if (subscribed->session_gen != generation) {
    subscribed->session_gen = generation;
    subscribed->ids.clear();
  }
  co_return !subscribed->ids.contains(id);
}

boost::asio::awaitable<void> mark_subscribed(const ConnectionState& connection, SubscriptionRegistry& registry,
                                             std::int64_t id) {
  const std::uint64_t generation = connection.session_gen->load();
  auto subscribed = co_await registry.subscribed->lock();
  // Marks only when the set already belongs to the generation current now; if no needs_subscribe
  // call has moved the set to it yet, the mark is dropped and the id is subscribed again next
  // time.
  if (subscribed->session_gen == generation) subscribed->ids.insert(id);
}

// Drops what is kept for a parameter id that `route` no longer has, now that `replacement` stands for it:
// its route (unless another parameter has taken the id over) and its subscription marks. Its last reported
// value and its echo bookkeeping wait for the replacement's first answer, which is judged by them.
boost::asio::awaitable<void> forget_parameter(const ConnectionState& connection, SubscriptionRegistry& registry,
                                              std::int64_t id, std::int64_t replacement, ParameterRoute route) {
  {
    auto routes = co_await registry.routes->write();
    const auto it = routes->find(id);
    if (it != routes->end()) {
      // When the old id's route now names another Control or path, the whole function returns,
      // leaving known value, predecessor and marks untouched; a missing route does not stop it.
      if (it->second != route) co_return;
      routes->erase(it);
    }
  }
  // Stays the old id only when the old id was itself a replacement; otherwise it becomes 0 and the
  // old id's echo writes are kept, so that the replacement's first answer can be judged by them.
  std::int64_t gone = id;
  {
    SubscriptionRegistry::KnownValues& known = *registry.known_values;
    std::lock_guard lock(known.mutex);
    SubscriptionRegistry::KnownValues::Predecessor predecessor{id, std::nullopt};
    // The old id's last reported value moves into the predecessor record and out of the known
    // values.
    if (const auto value = known.values.find(id); value != known.values.end()) {
      predecessor.known = std::move(value->second);
      known.values.erase(value);
    }
    // Collapses chains: with A replaced by B and B now replaced by C, C's predecessor becomes A,
    // carrying B's value if it had one and otherwise A's, and B is the id whose echo writes are
    // forgotten below.
    if (const auto before = known.predecessors.find(id); before != known.predecessors.end()) {
      // Replaced again before its first answer: the writes that count are those to the id before it.
      if (!predecessor.known) predecessor.known = std::move(before->second.known);
      predecessor.id = before->second.id;
      known.predecessors.erase(before);
    } else {
      gone = 0;
    }
    // insert_or_assign, so a replacement id that already had a predecessor record gets this one
    // instead.
    known.predecessors.insert_or_assign(replacement, std::move(predecessor));
  }
  // Called after the known-values mutex is released, with the session current at that moment.
  if (gone != 0) registry.echoes->forget(connection.session_gen->load(), gone);
  {
    // Dropping the session mark and the connection's path makes a later subscribe of this id send
    // a message anew.
    auto session = co_await registry.subscribed->lock();
    session->ids.erase(id);
  }
  auto subscribed = co_await connection.subscribed_paths->lock();
  subscribed->erase(parameter_path_for_id(id));
}

// The ids left the program's hands before their first answer: the ids they replaced go for good.
void drop_predecessors(SubscriptionRegistry& registry, const std::vector<std::int64_t>& ids) {
  // Old ids are collected under the mutex and their echoes forgotten after it is released; the
  // early return skips the lookups when no replacement is pending.
  std::vector<std::int64_t> gone;
  {
    SubscriptionRegistry::KnownValues& known = *registry.known_values;
    std::lock_guard lock(known.mutex);
    if (known.predecessors.empty()) return;
    for (std::int64_t id : ids) {
      const auto it = known.predecessors.find(id);
      if (it == known.predecessors.end()) continue;
      gone.push_back(it->second.id);
      known.predecessors.erase(it);
    }
  }
  // Session 0 moves no session on: the ledger keeps what its current session still awaits.
  for (std::int64_t id : gone) registry.echoes->forget(0, id);
}

}  // namespace

std::string_view send_outcome_text(SendOutcome outcome) {
  switch (outcome) {
    case SendOutcome::NotConnected:
      return "not connected";
    case SendOutcome::QueueFull:
      return "channel full";
    case SendOutcome::Closed:
      return "channel closed";
    case SendOutcome::Sent:
      break;
  }
  return {};
}

namespace {

// Maps the runtime queue's status one to one; Sent falls through to the final return.
SendOutcome outcome_of(runtime::SendStatus status) {
  switch (status) {
    case runtime::SendStatus::Closed:
      return SendOutcome::Closed;
    case runtime::SendStatus::Full:
      return SendOutcome::QueueFull;
    case runtime::SendStatus::Sent:
      break;
  }
  return SendOutcome::Sent;
}

// Queues a subscription whose answer the echo ledger awaits.
boost::asio::awaitable<SendOutcome> send_subscription(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                      std::int64_t id) {
  // The sender lock is held from the ledger record to the send, so no other message can reach the
  // queue between them.
  auto sender = co_await connection.ws_sender->lock();
  if (!*sender) co_return SendOutcome::NotConnected;
  const std::uint64_t session = connection.session_gen->load();
  // Recorded before the message is queued, so the ledger holds it before any answer can come; the
  // returned sequence lets a failed send withdraw exactly this entry.
  const std::uint64_t sequence = registry.echoes->record_subscription(session, id);
  const SendOutcome outcome = outcome_of((*sender)->try_send(OutgoingMessage{OutgoingAction::Subscribe, id, std::nullopt}));
  if (outcome != SendOutcome::Sent) registry.echoes->withdraw(session, id, sequence);
  // Here the outcome is Sent, QueueFull or Closed; only the first two are noted in the queue-full
  // log, as success or failure.
  if (outcome != SendOutcome::Closed) registry.queue_full->note(outcome == SendOutcome::Sent);
  co_return outcome;
}

}  // namespace

boost::asio::awaitable<SendOutcome> send_ws_message(WsSenderCell& ws_sender, OutgoingMessage message) {
  auto sender = co_await ws_sender.lock();
  if (!*sender) co_return SendOutcome::NotConnected;
  co_return outcome_of((*sender)->try_send(std::move(message)));
}

boost::asio::awaitable<SentWrites> send_writes(WsSenderCell& ws_sender, SubscriptionRegistry& registry,
                                               std::uint64_t session, std::vector<WrittenValue> writes,
                                               std::vector<boost::json::value> known) {
  SentWrites sent;
  const std::size_t count = writes.size();
  // Taken at once when free, as it nearly always is: no wait is set up for every round.
  std::optional<WsSenderCell::Guard> sender = ws_sender.try_lock();
  if (!sender) sender.emplace(co_await ws_sender.lock());
  // With no sender every write reports NotConnected and the ledger is not touched: recorded is all
  // false and each sequence 0.
  if (!**sender) {
    sent.round.recorded.assign(count, false);
    sent.round.sequence.assign(count, 0);
    sent.outcomes.assign(count, SendOutcome::NotConnected);
    co_return sent;
  }
  EchoLedger& ledger = *registry.echoes;
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  std::vector<OutgoingMessage> messages;
  messages.reserve(count);
  for (const WrittenValue& write : writes) {
    ids.push_back(write.parameter_id);
    // A null value stands for a trigger, which is sent without a value.
    const bool trigger = write.value.is_null();
    messages.push_back({trigger ? OutgoingAction::Trigger : OutgoingAction::Set, write.parameter_id,
                        trigger ? std::nullopt : std::optional<boost::json::value>(write.value)});
  }
  // The ledger decides, per write, whether it is recorded; only recorded writes are queued.
  sent.round = ledger.record(session, std::move(writes), known);
  const EchoLedger::Round& round = sent.round;
  // Compacts the messages in place to the recorded ones, keeping their order: with recorded {true,
  // false, true}, message 2 moves to slot 1 and two are kept.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!round.recorded[i]) continue;
    if (kept != i) messages[kept] = std::move(messages[i]);
    ++kept;
  }
  messages.resize(kept);
  // All in before the writer wakes; on the session's executor it then writes them out before this returns.
  const std::vector<runtime::SendStatus> statuses =
      messages.empty() ? std::vector<runtime::SendStatus>{} : (**sender)->try_send_all(std::move(messages));
  // Left-out writes keep an empty outcome; `at` walks the compacted statuses alongside i.
  sent.outcomes.resize(count);
  bool full = false;
  bool queued = false;
  for (std::size_t i = 0, at = 0; i < count; ++i) {
    if (!round.recorded[i]) continue;
    const SendOutcome outcome = outcome_of(statuses[at++]);
    sent.outcomes[i] = outcome;
    full = full || outcome == SendOutcome::QueueFull;
    queued = queued || outcome == SendOutcome::Sent;
    // Each recorded write that was not queued is taken back out of the ledger by its own sequence.
    if (outcome != SendOutcome::Sent) ledger.withdraw(session, ids[i], round.sequence[i]);
  }
  // The log is told only when something was queued or found full, with true when nothing was full;
  // a round whose every send met a closed channel notes nothing.
  if (full || queued) registry.queue_full->note(!full);
  co_return sent;
}

boost::asio::awaitable<Result<void>> subscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                       CompositionCache& cache, const Control& control) {
  // No routes are recorded while disconnected: the next session's refresh subscribes everything anew.
  if (!co_await is_connected(connection)) co_return Result<void>();

  for (const ControlTarget& target : control.targets) {
    // A target without an effect copy has no parameters to subscribe.
    if (!target.effect_instance_id) continue;
    const std::int64_t effect = *target.effect_instance_id;
    const std::vector<std::string> paths = co_await cache.effect_parameter_paths(target.kind, target.resolume_id, effect);
    for (const std::string& path : paths) {
      const std::optional<std::int64_t> id =
          co_await cache.cached_parameter_id(target.kind, target.resolume_id, effect, path);
      // A path whose id the cache does not hold is skipped and gets no route.
      if (!id) continue;
      {
        // The route is set whether or not a subscription is sent, overwriting any route the id
        // had.
        auto routes = co_await registry.routes->write();
        (*routes)[*id] = ParameterRoute{control.id, path};
      }
      std::optional<std::int64_t> replaced;
      {
        auto forward = co_await registry.forward->write();
        // A new key just stores the id; an existing key holding a different id swaps in the new
        // one and keeps the old one for forgetting.
        const auto [entry, added] = forward->try_emplace(ForwardKey{control.id, effect, path}, *id);
        if (!added && entry->second != *id) replaced = std::exchange(entry->second, *id);
      }
      if (replaced) {
        // Resolume gave the parameter a new id (it restarted): nothing will report the old one again.
        ParameterRoute route{control.id, path};
        // Passes this Control's route so forget_parameter can tell whether another parameter has
        // taken the old id over.
        auto forgetting = forget_parameter(connection, registry, *replaced, *id, std::move(route));
        co_await std::move(forgetting);
      }
      std::string parameter = parameter_path_for_id(*id);
      // Already subscribed in this session: only the path is recorded, no message is sent.
      if (!co_await needs_subscribe(connection, registry, *id)) {
        auto subscribed = co_await connection.subscribed_paths->lock();
        subscribed->insert(std::move(parameter));
        continue;
      }
      const SendOutcome outcome = co_await send_subscription(connection, registry, *id);
      if (outcome != SendOutcome::Sent) {
        OVREL_LOG_WARN(kSubscriptionTarget, "subscription: subscribe send failed", ("error", send_outcome_text(outcome)),
                       ("path", parameter));
        // Left out of subscribed_paths, so that the next subscribe pass sends it again.
        continue;
      }
      // Marked once the subscription is queued, not once it is answered.
      co_await mark_subscribed(connection, registry, *id);
      auto subscribed = co_await connection.subscribed_paths->lock();
      subscribed->insert(std::move(parameter));
    }
  }
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> unsubscribe_control(const ConnectionState& connection, SubscriptionRegistry& registry,
                                                         CompositionCache& cache, const Control& control) {
  {
    // Whatever this Control had subscribed is subscribed again when it comes back.
    std::vector<std::int64_t> ids;
    {
      // Collected under the read lock, then erased from the session set under a separate lock,
      // even while disconnected.
      auto forward = co_await registry.forward->read();
      for (const auto& [key, id] : *forward) {
        if (key.control_id == control.id) ids.push_back(id);
      }
    }
    auto subscribed = co_await registry.subscribed->lock();
    for (std::int64_t id : ids) subscribed->ids.erase(id);
  }
  if (co_await is_connected(connection)) {
    for (const ControlTarget& target : control.targets) {
      if (!target.effect_instance_id) continue;
      const std::int64_t effect = *target.effect_instance_id;
      const std::vector<std::string> paths =
          co_await cache.effect_parameter_paths(target.kind, target.resolume_id, effect);
      for (const std::string& path : paths) {
        const std::optional<std::int64_t> id =
            co_await cache.cached_parameter_id(target.kind, target.resolume_id, effect, path);
        if (!id) continue;
        std::string parameter = parameter_path_for_id(*id);
        OutgoingMessage message{OutgoingAction::Unsubscribe, *id, std::nullopt};
        // The send's outcome is not checked: the mark and path are dropped whatever the queue
        // said.
        co_await send_ws_message(*connection.ws_sender, std::move(message));
        {
          auto session = co_await registry.subscribed->lock();
          session->ids.erase(*id);
        }
        auto subscribed = co_await connection.subscribed_paths->lock();
        subscribed->erase(parameter);
      }
    }
  }
  // Runs whether or not the connection was up.
  co_await remove_control_routes(registry, control.id);
  co_return Result<void>();
}

// control_id is taken by value, so the coroutine frame owns it across its waits.
boost::asio::awaitable<void> remove_control_routes(SubscriptionRegistry& registry, std::string control_id) {
  {
    auto routes = co_await registry.routes->write();
    std::erase_if(*routes, [&](const auto& entry) { return entry.second.control_id == control_id; });
  }
  std::vector<std::int64_t> removed;
  {
    auto forward = co_await registry.forward->write();
    // The ids of the erased forward entries decide which predecessor records are dropped.
    std::erase_if(*forward, [&](const auto& entry) {
      if (entry.first.control_id != control_id) return false;
      removed.push_back(entry.second);
      return true;
    });
  }
  drop_predecessors(registry, removed);
}

boost::asio::awaitable<void> remove_target_routes(SubscriptionRegistry& registry, std::string control_id,
                                                  std::int64_t effect_instance_id) {
  std::vector<std::int64_t> removed;
  {
    auto forward = co_await registry.forward->write();
    for (auto it = forward->begin(); it != forward->end();) {
      if (it->first.control_id == control_id && it->first.effect_instance_id == effect_instance_id) {
        removed.push_back(it->second);
        it = forward->erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    auto routes = co_await registry.routes->write();
    // Routes are erased by the ids this effect's forward entries held, whatever Control those
    // routes name.
    for (std::int64_t id : removed) routes->erase(id);
  }
  drop_predecessors(registry, removed);
}

boost::asio::awaitable<RegistryIds> registry_ids(SubscriptionRegistry& registry) {
  RegistryIds ids;
  {
    // Each part is read under its own lock in turn, so the sets may come from slightly different
    // moments.
    auto routes = co_await registry.routes->read();
    for (const auto& entry : *routes) ids.routes.insert(entry.first);
  }
  {
    auto forward = co_await registry.forward->read();
    for (const auto& entry : *forward) ids.forward.insert(entry.second);
  }
  for (std::int64_t id : registry.echoes->parameter_ids()) ids.echoes.insert(id);
  // The plain mutex is held until the coroutine returns; no wait follows it.
  std::lock_guard lock(registry.known_values->mutex);
  for (const auto& entry : registry.known_values->values) ids.known_values.insert(entry.first);
  co_return ids;
}

void note_reported_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                         std::uint64_t session_gen) {
  std::lock_guard lock(registry.known_values->mutex);
  // Overwrites any earlier value and session without comparing them.
  registry.known_values->values[parameter_id] = KnownValue{value, session_gen};
}

namespace {

// A newline joins Control id and path, so route {"c1", "/a/b"} gives the key "c1\n/a/b".
std::string user_moves_key(const ParameterRoute& route) {
  std::string key = route.control_id;
  key.push_back('\n');
  key += route.parameter_path;
  return key;
}

}  // namespace

std::uint64_t note_user_move(SubscriptionRegistry& registry, const ParameterRoute& route) {
  std::lock_guard lock(registry.user_moves->mutex);
  // operator[] starts an unseen route at 0, so the first move returns 1.
  return ++registry.user_moves->counts[user_moves_key(route)];
}

std::uint64_t user_moves_of(SubscriptionRegistry& registry, const ParameterRoute& route) {
  std::lock_guard lock(registry.user_moves->mutex);
  const auto it = registry.user_moves->counts.find(user_moves_key(route));
  // A route never moved reads 0.
  return it == registry.user_moves->counts.end() ? 0 : it->second;
}

SubscribedValue take_subscribed_value(SubscriptionRegistry& registry, std::int64_t parameter_id,
                                      const boost::json::value& value, std::uint64_t session_gen, bool own_write) {
  SubscriptionRegistry::KnownValues& known = *registry.known_values;
  std::optional<SubscriptionRegistry::KnownValues::Predecessor> before;
  {
    std::lock_guard lock(known.mutex);
    // The predecessor lookup is skipped when no replacement is pending.
    if (!known.predecessors.empty()) {
      const auto it = known.predecessors.find(parameter_id);
      if (it != known.predecessors.end()) {
        // The predecessor record is consumed by this first answer, whatever verdict follows.
        before = std::move(it->second);
        known.predecessors.erase(it);
      }
    }
    if (!before) {
      const auto it = known.values.find(parameter_id);
      // Nothing known: the answer becomes the known value and is Fresh.
      if (it == known.values.end()) {
        known.values.emplace(parameter_id, KnownValue{value, session_gen});
        return SubscribedValue::Fresh;
      }
      // Already reported in this session: Fresh, and the value reported earlier stays.
      if (it->second.session_gen == session_gen) return SubscribedValue::Fresh;
      const bool changed = !same_parameter_value(it->second.value, value);
      it->second = KnownValue{value, session_gen};
      // Known 0.5 from session 2 and an answer of 0.7 in session 3 with own_write false gives
      // Moved; with own_write true, or an answer of 0.5, it is Kept.
      return changed && !own_write ? SubscribedValue::Moved : SubscribedValue::Kept;
    }
  }
  // In the old id's place: the writes to the old id tell the program's own values, and then go with it.
  const bool wrote_to_old = registry.echoes->wrote_before(session_gen, before->id, value, 0);
  // The ledger calls run outside the known-values mutex; the old id's writes are forgotten once
  // consulted.
  registry.echoes->forget(session_gen, before->id);
  {
    std::lock_guard lock(known.mutex);
    // The new id may already have been reported this session by an update or echo; then the answer
    // is Fresh and leaves that value in place.
    const auto [it, added] = known.values.try_emplace(parameter_id, KnownValue{value, session_gen});
    if (!added) {
      if (it->second.session_gen == session_gen) return SubscribedValue::Fresh;
      it->second = KnownValue{value, session_gen};
    }
  }
  // A predecessor without a value makes the answer Kept, never Fresh.
  if (!before->known) return SubscribedValue::Kept;
  const bool changed = !same_parameter_value(before->known->value, value);
  // Moved needs a change from the old id's value and a value written neither to this id nor to the
  // old one.
  return changed && !own_write && !wrote_to_old ? SubscribedValue::Moved : SubscribedValue::Kept;
}

bool note_subscribed_value(SubscriptionRegistry& registry, std::int64_t parameter_id, const boost::json::value& value,
                           std::uint64_t session_gen) {
  // With own_write false, a changed first answer is Moved unless the ledger holds it as written to
  // a replaced id.
  return take_subscribed_value(registry, parameter_id, value, session_gen, false) == SubscribedValue::Moved;
}

std::vector<boost::json::value> known_values_in_session(SubscriptionRegistry& registry,
                                                        const std::vector<std::int64_t>& ids, std::uint64_t session_gen) {
  // Default-constructed json values are null, so ids with no value from this session stay null.
  std::vector<boost::json::value> values(ids.size());
  std::lock_guard lock(registry.known_values->mutex);
  const auto& known = registry.known_values->values;
  if (known.empty()) return values;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto it = known.find(ids[i]);
    if (it != known.end() && it->second.session_gen == session_gen) values[i] = it->second.value;
  }
  return values;
}

}  // namespace ovrel
