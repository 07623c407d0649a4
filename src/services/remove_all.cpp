/*
 * Removes every effect the Controls placed in Resolume. It first builds a work list from the
 * Controls, unsubscribes each Control, clears every target's effect id and marks it EffectMissing,
 * then loops. Each round refreshes the cached composition, picks the first work item whose effect
 * is still there and removes one effect. Known items are looked up by effect id in the
 * composition, and stamped ones by asking the cache for effects on the target that carry the
 * Control's short-id prefix. The loop ends when no item has an effect left, at kMaxRemovals, on a
 * failed removal or after too many NotThere rounds, and the Controls are then emitted as synced.
 */
#include "services/remove_all.h"

#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/composition_lookup.h"
#include "resolume/stamp.h"
#include "services/effect_operations.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::composition_manager";

using LiveSet = std::set<std::tuple<std::int64_t, ControlTargetKind, std::int64_t>>;

// Holds (target id, kind, effect id) for each effect that has an id on each target the composition
// lists; effects without an id are left out.
LiveSet live_effects(const Composition& c) {
  LiveSet live;
  for (const TargetEffects& target : all_targets(c)) {
    for (const VideoEffect& effect : *target.effects) {
      if (effect.id) live.emplace(target.id, target.kind, *effect.id);
    }
  }
  return live;
}

}  // namespace

// Each target yields one item: a KnownRemoval when its effect id is known, otherwise a
// StampedRemoval keyed by the Control's short id, whose effect is found by stamp.
std::vector<RemovalWorkItem> removal_work_items(const std::vector<Control>& controls) {
  std::vector<RemovalWorkItem> items;
  for (const Control& control : controls) {
    for (const ControlTarget& t : control.targets) {
      if (t.effect_instance_id) {
        items.emplace_back(KnownRemoval{t.kind, t.resolume_id, *t.effect_instance_id});
      } else {
        items.emplace_back(StampedRemoval{std::string(short_id(control.id)), t.kind, t.resolume_id});
      }
    }
  }
  return items;
}

boost::asio::awaitable<Result<std::uint32_t>> remove_all_ovrel_effects(ServiceContext& ctx,
                                                                       const mutation::RemoveAllOvrelEffects&) {
  std::vector<RemovalWorkItem> work;
  std::vector<Control> copy;
  {
    auto controls = co_await ctx.controls->read();
    work = removal_work_items(*controls);
    // Taken under the same read lock as the work list, so both describe the same Controls; the
    // unsubscriptions then run without holding the lock.
    copy = *controls;
  }
  for (const Control& control : copy) {
    auto unsubscribing = unsubscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, control);
    Result<void> done = co_await std::move(unsubscribing);
    (void)done;
  }
  {
    // Every target is unlinked and autosaved before any effect is removed.
    auto controls = co_await ctx.controls->write();
    for (Control& control : *controls) {
      for (ControlTarget& t : control.targets) {
        t.effect_instance_id.reset();
        t.status = ControlTargetStatus::EffectMissing;
      }
    }
  }
  request_autosave(ctx.autosave_tx);

  std::uint32_t removed = 0;
  // Rounds in which the composition showed an effect that the target's own read did not.
  std::uint32_t not_there = 0;
  std::optional<std::string> stop_reason;
  for (;;) {
    // Checked before each round, so the loop stops after 500 removals even if effects remain.
    if (removed >= kMaxRemovals) {
      stop_reason = "reached maximum removal limit";
      break;
    }
    auto refreshing = refresh_cached_composition(ctx);
    Result<void> refreshed = co_await std::move(refreshing);
    // A failed refresh ends the call with its error, and the removals done so far are neither
    // logged nor emitted.
    if (!refreshed) co_return refreshed.error();

    LiveSet live;
    {
      auto cached = co_await ctx.cache->composition.read();
      if (*cached) live = live_effects(**cached);
    }

    // The first entry that still has an effect in Resolume.
    const RemovalWorkItem* next = nullptr;
    // Items are never dropped; each round rescans from the start, and an item drops out only once
    // its effect is no longer live, so one stamped item can remove several effects over several
    // rounds.
    for (const RemovalWorkItem& item : work) {
      if (const auto* known = std::get_if<KnownRemoval>(&item)) {
        if (live.contains({known->resolume_id, known->kind, known->effect_instance_id})) {
          next = &item;
          break;
        }
      } else {
        const auto& stamped = std::get<StampedRemoval>(item);
        auto finding = ctx.cache->stamped_effects_on_target(stamped.kind, stamped.resolume_id, stamped.prefix);
        std::vector<std::int64_t> ids = co_await std::move(finding);
        if (!ids.empty()) {
          next = &item;
          break;
        }
      }
    }
    if (next == nullptr) break;

    Result<RemovalOutcome> done = RemovalOutcome::NotThere;
    if (const auto* known = std::get_if<KnownRemoval>(next)) {
      auto removing = remove_effect(ctx, known->kind, known->resolume_id, known->effect_instance_id);
      done = co_await std::move(removing);
      if (!done) {
        stop_reason = fmt::format("effect {} on {}: {}", known->effect_instance_id, display_name(known->kind),
                                  done.error().display());
        break;
      }
    } else {
      const auto& stamped = std::get<StampedRemoval>(*next);
      auto finding = ctx.cache->stamped_effects_on_target(stamped.kind, stamped.resolume_id, stamped.prefix);
      std::vector<std::int64_t> ids = co_await std::move(finding);
      // The stamped effect vanished between the two lookups; the round starts again without
      // counting as NotThere.
      if (ids.empty()) continue;
      auto removing = remove_effect(ctx, stamped.kind, stamped.resolume_id, ids.front());
      done = co_await std::move(removing);
      if (!done) {
        stop_reason = fmt::format("ambiguous effect {} on {}: {}", ids.front(), display_name(stamped.kind),
                                  done.error().display());
        break;
      }
    }
    // Only removals that landed count toward removed and kMaxRemovals; NotThere rounds are counted
    // separately and stop the loop once they pass kMaxStampedRemovalRounds.
    if (*done == RemovalOutcome::NotThere) {
      if (++not_there > kMaxStampedRemovalRounds) {
        stop_reason = "the composition keeps showing effects that their targets do not";
        break;
      }
      continue;
    }
    ++removed;
  }

  if (stop_reason) {
    OVREL_LOG_WARN(kTarget, "control_service: removed Ovrel effects, stopped early", ("removed", removed),
                   ("error", *stop_reason));
  } else {
    OVREL_LOG_INFO(kTarget, "control_service: removed Ovrel effects from Resolume", ("removed", removed));
  }
  // Emits the Controls as they are now, with every target unlinked.
  std::vector<Control> synced;
  {
    auto controls = co_await ctx.controls->read();
    synced = *controls;
  }
  (void)emit_controls_synced(ctx.app, synced);
  co_return removed;
}

}  // namespace ovrel
