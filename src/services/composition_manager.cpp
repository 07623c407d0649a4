/*
 * Keeps the Control list in step with the cached Resolume composition. Effects whose display name
 * parses as a stamp are indexed by short id, target kind and target id, and reconciliation
 * re-links each target to the effect under its Control's stamp. The name and status passes run in
 * three steps: rows are copied under a Controls read lock, checked against a TargetIndex under the
 * composition read lock, and written back by Control id and target position under a write lock.
 * The worker arms use these passes after a REST refresh, a broadcast snapshot or a project swap.
 * Broadcast tracker changes emit UI state only when the derived state differs.
 */
#include "services/composition_manager.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "events/emitters.h"
#include "logging/logger.h"
#include "models/connection_status.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/composition_lookup.h"
#include "resolume/stamp.h"
#include "resolume/target_index.h"
#include "services/effect_operations.h"
#include "services/parameter_service.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::composition_manager";
constexpr std::string_view kWorkerTarget = "ovrel::services::state_worker";

using Status = ControlTargetStatus;

struct StampKey {
  std::string short_id;
  ControlTargetKind kind;
  std::int64_t resolume_id;
  friend bool operator==(const StampKey&, const StampKey&) = default;
};

struct StampKeyHash {
  std::size_t operator()(const StampKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.short_id);
    // The target id is mixed into the short-id hash. The result is then multiplied by 4 and the
    // kind added, so for kind values 0 to 3 keys that differ only in kind hash apart.
    h ^= std::hash<std::int64_t>{}(k.resolume_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * 4u + static_cast<std::size_t>(k.kind);
  }
};

// Effect ids found under one stamp key, in composition order.
using StampIndex = std::unordered_map<StampKey, std::vector<std::int64_t>, StampKeyHash>;

struct StampScan {
  StampIndex index;
  std::unordered_set<std::int64_t> present_ids;
};

// Only effects with both an id and a display name that parses as a stamp are indexed. present_ids
// holds every effect id in every effect list, stamped or not.
StampScan scan_stamps(const Composition& c) {
  StampScan scan;
  for (const TargetEffects& target : all_targets(c)) {
    for (const VideoEffect& effect : *target.effects) {
      if (!effect.id || !effect.display_name) continue;
      std::optional<ParsedStamp> stamp = parse_stamp(*effect.display_name);
      if (!stamp) continue;
      scan.index[StampKey{std::move(stamp->short_id), target.kind, target.id}].push_back(*effect.id);
    }
  }
  for (const EffectList* effects : all_effect_lists(c)) {
    for (const VideoEffect& effect : *effects) {
      if (effect.id) scan.present_ids.insert(*effect.id);
    }
  }
  return scan;
}

// A copy, so the lock is released before the awaits that follow.
boost::asio::awaitable<std::vector<Control>> copy_controls(ServiceContext& ctx) {
  auto controls = co_await ctx.controls->read();
  std::vector<Control> copy = *controls;
  co_return copy;
}

boost::asio::awaitable<bool> is_connected(ServiceContext& ctx) {
  auto status = co_await ctx.connection.status->lock();
  co_return *status == ConnectionStatus::Connected;
}

// Parameters subscribed earlier in the session are not subscribed again: Resolume would only answer them
// again. Copies whose parameters were not known before get what they are owed.
boost::asio::awaitable<void> subscribe_all(ServiceContext& ctx, const std::vector<Control>& controls) {
  // Each Control is subscribed, then delivered its owed values, before the next one; subscription
  // errors are ignored.
  for (const Control& control : controls) {
    auto subscribing = subscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, control);
    Result<void> done = co_await std::move(subscribing);
    (void)done;
    auto delivering = deliver_owed_values(ctx, control);
    co_await std::move(delivering);
  }
}

// The targets with an add still in flight (its confirmation pending).
boost::asio::awaitable<std::set<TargetKey>> adds_in_flight(ServiceContext& ctx) {
  std::set<TargetKey> keys;
  auto pending = co_await ctx.pending_adds.read();
  for (const auto& entry : *pending) keys.insert(entry.first);
  co_return keys;
}

// A pending target without an add in flight (saved or loaded while pending) is never confirmed: a
// strict reconciliation takes it as linked.
ControlTargetStatus settled_status(const std::string& control_id, const ControlTarget& target, bool strict,
                                   const std::set<TargetKey>& in_flight) {
  // For example, in a strict pass a PendingAdd target with no add in flight for its Control, kind
  // and id becomes Linked; outside strict passes the status is returned unchanged.
  if (!strict || target.status != ControlTargetStatus::PendingAdd) return target.status;
  if (in_flight.contains(TargetKey{control_id, target.kind, target.resolume_id})) return target.status;
  return ControlTargetStatus::Linked;
}

// Returns null when no Control has the id; callers then skip the write-back.
Control* first_control(std::vector<Control>& controls, std::string_view id) {
  for (Control& control : controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

// Applies a change to the tracker and emits the derived state when it differs.
template <class Change>
boost::asio::awaitable<void> update_tracker(ServiceContext& ctx, std::uint64_t gen, Change change) {
  // Both states are derived under the same write lock, and the emit happens after it is released.
  BroadcastUiState before;
  BroadcastUiState after;
  {
    auto tracker = co_await ctx.connection.broadcast_state->write();
    before = derive_broadcast_ui_state(*tracker, gen);
    change(*tracker);
    after = derive_broadcast_ui_state(*tracker, gen);
  }
  if (before != after) (void)emit_broadcast_state(ctx.app, after);
}

}  // namespace

std::vector<TargetNameRow> target_name_rows(const std::vector<Control>& controls) {
  std::vector<TargetNameRow> rows;
  for (const Control& control : controls) {
    for (std::size_t i = 0; i < control.targets.size(); ++i) {
      const ControlTarget& t = control.targets[i];
      // position is the index into targets and is what the write-back uses to find the target
      // again.
      rows.push_back({control.id, i, t.kind, t.resolume_id, t.name});
    }
  }
  return rows;
}

namespace {

std::vector<TargetStatusChange> status_changes(const std::vector<TargetStatusRow>& rows, const TargetIndex& index,
                                               bool strict) {
  std::vector<TargetStatusChange> changes;
  for (const TargetStatusRow& row : rows) {
    Status next;
    // Checks in order: PendingAdd is kept whatever the composition shows; a target not in the
    // index becomes TargetMissing, even when ambiguous; ambiguous is kept; any effect id means
    // Linked; a non-strict pass keeps Linked; everything else is EffectMissing.
    if (row.status == Status::PendingAdd) {
      next = row.status;
    } else if (!index.contains(row.kind, row.resolume_id)) {
      next = Status::TargetMissing;
    } else if (row.status == Status::EffectAmbiguous) {
      next = row.status;
    } else if (row.has_effect) {
      next = Status::Linked;
    } else if (!strict && row.status == Status::Linked) {
      next = Status::Linked;
    } else {
      next = Status::EffectMissing;
    }
    // Only rows whose status would change are returned. For example, Linked with no effect id and
    // the target present gives EffectMissing when strict and no change otherwise.
    if (next != row.status) changes.push_back({row.control_id, row.position, next});
  }
  return changes;
}

}  // namespace

std::vector<TargetStatusChange> target_status_changes(const std::vector<TargetStatusRow>& rows,
                                                      const Composition& composition, bool strict) {
  const TargetIndex index(composition);
  return status_changes(rows, index, strict);
}

bool snapshot_lacks_effect_lists(const TargetIndex& index, const std::vector<ControlTarget>& targets) {
  for (const ControlTarget& t : targets) {
    // Pending and absent targets are skipped, since the status pass handles them without an effect
    // list.
    if (t.status == Status::PendingAdd) continue;
    if (!index.contains(t.kind, t.resolume_id)) continue;
    if (!index.has_effect_list(t.kind, t.resolume_id)) return true;
  }
  return false;
}

bool snapshot_lacks_effect_lists(const Composition& composition, const std::vector<ControlTarget>& targets) {
  const TargetIndex index(composition);
  return snapshot_lacks_effect_lists(index, targets);
}

boost::asio::awaitable<bool> reconcile_controls(ServiceContext& ctx, bool strict) {
  StampScan scan;
  {
    // The scan is copied out, so the composition lock is held only while scanning; with no cached
    // composition the scan is empty.
    auto cached = co_await ctx.cache->composition.read();
    if (*cached) scan = scan_stamps(**cached);
  }

  bool changed = false;
  std::vector<std::pair<std::string, std::int64_t>> demoted;
  const std::set<TargetKey> in_flight = co_await adds_in_flight(ctx);
  // This read lock on the grace set is held until the coroutine returns, across the Controls write
  // and the route removals.
  auto grace = co_await ctx.effect_grace.read();
  {
    auto controls = co_await ctx.controls->write();
    for (Control& control : *controls) {
      const std::string prefix(short_id(control.id));
      for (ControlTarget& target : control.targets) {
        const Status before = target.status;
        const Status s = settled_status(control.id, target, strict, in_flight);
        const std::optional<std::int64_t> e = target.effect_instance_id;
        auto found = scan.index.find(StampKey{prefix, target.kind, target.resolume_id});
        // records counts the effects carrying this Control's stamp on this exact target.
        const std::size_t records = found == scan.index.end() ? 0 : found->second.size();

        std::optional<std::int64_t> next_effect = e;
        Status next_status = s;
        // Decision order: one stamped effect links to it, keeping PendingAdd; two or more clear
        // the id as ambiguous; none after ambiguity means missing. A recorded id still present or
        // in grace is kept, as are pending targets and, outside strict passes, linked ones;
        // anything else is cleared as missing.
        if (records == 1) {
          next_effect = found->second.front();
          next_status = s == Status::PendingAdd ? Status::PendingAdd : Status::Linked;
        } else if (records >= 2) {
          next_effect.reset();
          next_status = Status::EffectAmbiguous;
        } else if (s == Status::EffectAmbiguous) {
          next_effect.reset();
          next_status = Status::EffectMissing;
        } else if (e && (scan.present_ids.contains(*e) || grace->contains(*e))) {
          // still there (or just added and not yet visible): keep as is
        } else if (s == Status::PendingAdd) {
        } else if (!strict && s == Status::Linked) {
        } else {
          next_effect.reset();
          next_status = Status::EffectMissing;
        }

        if (next_status != before || next_effect != e) changed = true;
        // For example, a Linked target with effect 42, no stamp, 42 absent and not in grace, in a
        // strict pass, ends EffectMissing with no id, and its Control id with 42 is queued here.
        if ((before == Status::Linked || before == Status::PendingAdd) && e &&
            (next_status == Status::EffectMissing || next_status == Status::EffectAmbiguous)) {
          demoted.emplace_back(control.id, *e);
        }
        target.effect_instance_id = next_effect;
        target.status = next_status;
      }
    }
  }
  // Routes are removed only after the Controls write lock is released.
  for (auto& entry : demoted) {
    auto removing = remove_target_routes(*ctx.subscriptions, std::move(entry.first), entry.second);
    co_await std::move(removing);
  }
  co_return changed;
}

boost::asio::awaitable<bool> refresh_target_names(ServiceContext& ctx) {
  std::vector<TargetNameRow> rows;
  {
    auto controls = co_await ctx.controls->read();
    rows = target_name_rows(*controls);
  }
  std::vector<TargetNameRow> notes;
  {
    auto cached = co_await ctx.cache->composition.read();
    // Returns false with nothing written when no composition is cached.
    if (!*cached) co_return false;
    const TargetIndex index(**cached);
    for (TargetNameRow& row : rows) {
      std::optional<std::string> name = index.display_name(row.kind, row.resolume_id);
      if (name && *name != row.name) {
        row.name = std::move(*name);
        notes.push_back(std::move(row));
      }
    }
  }
  if (notes.empty()) co_return false;
  {
    auto controls = co_await ctx.controls->write();
    for (TargetNameRow& note : notes) {
      Control* control = first_control(*controls, note.control_id);
      // A Control that has gone, or whose targets shrank since the rows were copied, is skipped.
      if (control && note.position < control->targets.size()) control->targets[note.position].name = std::move(note.name);
    }
  }
  request_autosave(ctx.autosave_tx);
  co_return true;
}

boost::asio::awaitable<bool> refresh_target_statuses(ServiceContext& ctx, bool strict) {
  std::vector<TargetStatusRow> rows;
  {
    auto controls = co_await ctx.controls->read();
    for (const Control& control : *controls) {
      for (std::size_t i = 0; i < control.targets.size(); ++i) {
        const ControlTarget& t = control.targets[i];
        rows.push_back({control.id, i, t.kind, t.resolume_id, t.effect_instance_id.has_value(), t.status});
      }
    }
  }
  std::vector<TargetStatusChange> changes;
  {
    auto cached = co_await ctx.cache->composition.read();
    // Returns false with nothing written when no composition is cached.
    if (!*cached) co_return false;
    const TargetIndex index(**cached);
    changes = status_changes(rows, index, strict);
  }
  if (changes.empty()) co_return false;
  {
    auto controls = co_await ctx.controls->write();
    for (const TargetStatusChange& change : changes) {
      Control* control = first_control(*controls, change.control_id);
      if (control && change.position < control->targets.size()) control->targets[change.position].status = change.status;
    }
  }
  request_autosave(ctx.autosave_tx);
  co_return true;
}

boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition_and_sync(ServiceContext& ctx) {
  auto refreshing = refresh_cached_composition(ctx);
  Result<void> refreshed = co_await std::move(refreshing);
  // A failed REST read returns its error before any Control is touched.
  if (!refreshed) co_return refreshed.error();
  (void)co_await reconcile_controls(ctx, true);

  std::vector<Control> linked = co_await copy_controls(ctx);
  const bool connected = co_await is_connected(ctx);
  if (connected) {
    {
      auto paths = co_await ctx.connection.subscribed_paths->lock();
      // Clearing the remembered paths makes subscribe_all subscribe every Control again rather
      // than skip parameters subscribed earlier.
      paths->clear();
    }
    co_await subscribe_all(ctx, linked);
  }
  (void)co_await refresh_target_names(ctx);
  (void)co_await refresh_target_statuses(ctx, true);
  // The result is copied after the name and status passes, so it shows their changes.
  std::vector<Control> result = co_await copy_controls(ctx);
  request_autosave(ctx.autosave_tx);
  if (ctx.memory_return) ctx.memory_return->note();
  co_return result;
}

boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition(ServiceContext& ctx,
                                                                         const mutation::RefreshComposition&) {
  Result<std::vector<Control>> refreshed = co_await refresh_composition_and_sync(ctx);
  // The synced event is emitted only on success; an error is passed through.
  if (refreshed) (void)emit_controls_synced(ctx.app, *refreshed);
  co_return refreshed;
}

boost::asio::awaitable<void> apply_broadcast(ServiceContext& ctx, mutation::ApplyBroadcast& m) {
  const std::optional<std::uint64_t> b = m.broadcast_id;
  const std::uint64_t gen = m.session_gen;
  BroadcastMonitor& monitor = *ctx.connection.broadcast_monitor;
  // While this is set, propagation stays silenced; the guard below clears it on any exit,
  // including an exception.
  monitor.set_processing(true);
  // The flag must drop however the arm ends, or propagation would stay silenced.
  struct ProcessingFlag {
    BroadcastMonitor& monitor;
    ~ProcessingFlag() { monitor.set_processing(false); }
  } processing_flag{monitor};

  const std::uint64_t now = now_ms();
  co_await update_tracker(ctx, gen, [&](BroadcastTracker& t) {
    t.processing_id = b;
    t.processing_started_at_ms = now;
  });
  (void)emit_unit_event(ctx.app, "ovrel:sync-started");

  if (m.composition) {
    // Completeness is judged against the incoming snapshot, before it replaces the cache.
    bool complete = true;
    {
      const TargetIndex index(*m.composition);
      auto controls = co_await ctx.controls->read();
      for (const Control& control : *controls) {
        if (snapshot_lacks_effect_lists(index, control.targets)) {
          complete = false;
          break;
        }
      }
    }
    // The snapshot is moved out and m.composition reset, so the mutation holds no composition
    // afterwards; the cache is replaced even when the snapshot is incomplete.
    Composition snapshot = std::move(*m.composition);
    m.composition.reset();
    co_await ctx.cache->replace_composition(std::move(snapshot));

    {
      auto grace = co_await ctx.effect_grace.write();
      for (auto it = grace->begin(); it != grace->end();) {
        // Each broadcast counts grace entries down: an entry at 2 drops to 1 now and is erased on
        // the next broadcast, since 1 is below 2.
        if (it->second < 2) {
          it = grace->erase(it);
        } else {
          --it->second;
          ++it;
        }
      }
    }

    // Re-linking is non-strict and runs only for a complete snapshot; a save is requested only
    // when a target changed.
    if (complete) {
      const bool changed = co_await reconcile_controls(ctx, false);
      std::vector<Control> linked = co_await copy_controls(ctx);
      co_await subscribe_all(ctx, linked);
      if (changed) request_autosave(ctx.autosave_tx);
    } else {
      OVREL_LOG_DEBUG(kTarget, "broadcast: skipped reconcile (snapshot missing effect lists for tracked targets)");
    }
  }
  (void)co_await refresh_target_names(ctx);
  (void)co_await refresh_target_statuses(ctx, false);
  std::vector<Control> synced = co_await copy_controls(ctx);
  (void)emit_controls_synced(ctx.app, synced);
  (void)emit_unit_event(ctx.app, "ovrel:sync-finished");

  // Cleared here already, before the final tracker update, as well as by the guard on exit.
  monitor.set_processing(false);
  if (ctx.memory_return) ctx.memory_return->note();
  co_await update_tracker(ctx, gen, [&](BroadcastTracker& t) {
    // The processing mark is cleared when there was no broadcast id, or when it still belongs to
    // this broadcast; a mark set by another broadcast is left.
    if (!b || (t.processing_id && *t.processing_id == *b)) {
      t.processing_id.reset();
      t.processing_started_at_ms.reset();
    }
  });
}

boost::asio::awaitable<void> apply_broadcast_event(ServiceContext& ctx, const mutation::BroadcastEvent& m) {
  const BroadcastMonitorEvent event = m.event;
  co_await update_tracker(ctx, m.session_gen, [&](BroadcastTracker& t) {
    switch (event.kind) {
      case BroadcastMonitorEvent::Kind::ReceiveStarted:
        t.receiving_id = event.broadcast_id;
        t.receive_started_at_ms = event.started_at_ms;
        break;
      case BroadcastMonitorEvent::Kind::ReceiveFinished:
        // A finish for another broadcast id leaves the current receive in place; Reset clears the
        // whole tracker.
        if (t.receiving_id && *t.receiving_id == event.broadcast_id) {
          t.receiving_id.reset();
          t.receive_started_at_ms.reset();
        }
        break;
      case BroadcastMonitorEvent::Kind::Reset: t = BroadcastTracker{}; break;
    }
  });
}

boost::asio::awaitable<Result<Project>> replace_project(ServiceContext& ctx, const mutation::ReplaceProject& m) {
  {
    // Routes, forwards and echoes from the old project are cleared before the swap.
    auto routes = co_await ctx.subscriptions->routes->write();
    routes->clear();
  }
  {
    auto forward = co_await ctx.subscriptions->forward->write();
    forward->clear();
  }
  ctx.subscriptions->echoes->clear();
  Project outgoing;
  {
    // Name, Controls and templates change under one set of locks (in the auto-save's order), so a save
    // taken at any moment writes one project's name with that same project's Controls.
    auto name = co_await ctx.project_name->write();
    auto controls = co_await ctx.controls->write();
    auto templates = co_await ctx.parameter_templates->write();
    // outgoing ends up holding the replaced project's name, Controls and templates, which the arm
    // returns.
    outgoing.name = std::exchange(*name, m.project_name);
    outgoing.controls = std::exchange(*controls, m.controls);
    outgoing.parameter_templates = std::exchange(*templates, m.parameter_templates);
  }
  {
    // Grace counts, pending adds and owed values all refer to the old project and are dropped.
    auto grace = co_await ctx.effect_grace.write();
    grace->clear();
  }
  {
    auto pending = co_await ctx.pending_adds.write();
    pending->clear();
  }
  ctx.owed_values.clear();

  std::vector<Control> published;
  const bool connected = co_await is_connected(ctx);
  if (connected) {
    Result<std::vector<Control>> refreshed = co_await refresh_composition_and_sync(ctx);
    if (refreshed) {
      published = std::move(*refreshed);
    } else {
      OVREL_LOG_WARN(kWorkerTarget, "state_worker: project replace refresh failed, keeping local controls",
                     ("error", refreshed.error()));
      published = co_await copy_controls(ctx);
    }
  } else {
    published = co_await copy_controls(ctx);
  }
  (void)emit_controls_synced(ctx.app, published);
  co_return outgoing;
}

}  // namespace ovrel
