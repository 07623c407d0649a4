/*
 * Adds and removes a Control's effect copies on Resolume layer groups, layers and clips.
 * add_target runs outside the state worker. Under a per-target lock it reads the target's effect
 * ids, posts the Control's effect, finds the single new id and stamps its display name with the
 * Control's name and id. It then sends ApplyAddedTarget to the worker. apply_added_target and
 * remove_target run as worker arms: they edit the shared Control list under its write lock, clean
 * up copies that lost their owner or raced a second add, and update subscriptions, effect grace
 * and pending adds. They also request an auto-save and emit a control-updated event.
 */
#include "services/target_service.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/composition_lookup.h"
#include "resolume/rest.h"
#include "resolume/stamp.h"
#include "resolume/subscriptions.h"
#include "runtime/task.h"
#include "services/control_service.h"
#include "services/effect_operations.h"
#include "services/parameter_service.h"
#include "services/pending_confirmation.h"
#include "services/request_mutation.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::target_service";
constexpr std::string_view kVideoEffectPrefix = "effect:///video/";

// Example: Layer 12 gives "/composition/layers/by-id/12". Composition, and any kind not listed,
// falls to the whole composition's path.
std::string target_path(ControlTargetKind kind, std::int64_t id) {
  switch (kind) {
    case ControlTargetKind::LayerGroup: return fmt::format("/composition/layergroups/by-id/{}", id);
    case ControlTargetKind::Layer: return fmt::format("/composition/layers/by-id/{}", id);
    case ControlTargetKind::Clip: return fmt::format("/composition/clips/by-id/{}", id);
    case ControlTargetKind::Composition: break;
  }
  return "/composition";
}

template <class Track>
std::optional<std::vector<VideoEffect>> effects_of_track(const std::optional<Track>& video) {
  // Copies the list. A track without video, or video without an effects list, yields nothing
  // rather than an empty list.
  if (!video || !video->effects) return std::nullopt;
  return *video->effects;
}

// Letters and digits only, lower case: Resolume names an instance "HueRotate" where the URI says
// "Hue Rotate", and its display name may differ in the same way.
std::string comparable(std::string_view name) {
  // Example: "Hue Rotate" and "HueRotate" both become "huerotate". The unsigned char casts keep
  // isalnum and tolower defined for bytes above 127.
  std::string out;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The effect's name as the URI gives it; nothing for a URI of another form (its effects are not told
// apart by name).
std::optional<std::string> uri_effect_name(std::string_view effect_uri) {
  // Only the first path segment after the prefix names the effect. A URI whose segment holds no
  // letters or digits gives nothing, just as a URI of another form does.
  if (!effect_uri.starts_with(kVideoEffectPrefix)) return std::nullopt;
  std::string_view rest = effect_uri.substr(kVideoEffectPrefix.size());
  rest = rest.substr(0, rest.find('/'));
  std::string name = comparable(rest);
  if (name.empty()) return std::nullopt;
  return name;
}

bool name_fits(const VideoEffect& effect, const std::optional<std::string>& wanted) {
  // With nothing to match against, or an effect that carries neither name, any new effect fits.
  // This leaves the decision to the new-id check alone.
  if (!wanted) return true;
  if (!effect.name && !effect.display_name) return true;
  if (effect.name && comparable(*effect.name) == *wanted) return true;
  if (effect.display_name) {
    // A display name already stamped is compared by its base name, without the stamp.
    const auto stamp = parse_stamp(*effect.display_name);
    const std::string_view base = stamp ? std::string_view(stamp->base_name) : std::string_view(*effect.display_name);
    if (comparable(base) == *wanted) return true;
  }
  return false;
}

// The target as the whole composition shows it: a layer group or layer of the composition's own lists,
// a clip of its own layers.
const std::vector<VideoEffect>* effects_in_composition(const Composition& c, ControlTargetKind kind, std::int64_t id) {
  // Null stands for "no effects list to look in", whether the target is missing or its video or
  // effects are absent. pick_new_effect_id then finds nothing.
  auto effects = [](const auto& video) -> const std::vector<VideoEffect>* {
    if (!video || !video->effects) return nullptr;
    return &*video->effects;
  };
  switch (kind) {
    case ControlTargetKind::Composition: return effects(c.video);
    case ControlTargetKind::LayerGroup:
      if (!c.layergroups) return nullptr;
      for (const auto& group : *c.layergroups) {
        if (group.id && *group.id == id) return effects(group.video);
      }
      return nullptr;
    case ControlTargetKind::Layer:
      if (!c.layers) return nullptr;
      for (const auto& layer : *c.layers) {
        if (layer.id && *layer.id == id) return effects(layer.video);
      }
      return nullptr;
    case ControlTargetKind::Clip: {
      const auto clip = find_clip(c, id);
      return clip ? effects(clip->item->video) : nullptr;
    }
  }
  return nullptr;
}

struct ResolvedEffect {
  std::int64_t effect_instance_id = 0;
  std::optional<std::string> target_name;  // set when the composition fallback found it
};

boost::asio::awaitable<Result<ResolvedEffect>> resolve_new_effect(ServiceContext& ctx, ControlTargetKind kind,
                                                                  std::int64_t id,
                                                                  const std::vector<std::int64_t>& ids_before,
                                                                  const std::string& effect_uri) {
  // Cached in any case: the record is fresh, and the subscriptions rely on it.
  Result<std::optional<std::vector<VideoEffect>>> read = co_await read_target_effects(ctx, kind, id, true);
  std::optional<AppError> failure;
  if (read) {
    const std::vector<VideoEffect>* effects = *read ? &**read : nullptr;
    const std::optional<std::int64_t> found = pick_new_effect_id(ids_before, effects, effect_uri);
    if (found) co_return ResolvedEffect{*found, std::nullopt};
    failure = AppError::not_found(fmt::format("No effects found on {}", display_name(kind)));
  } else {
    failure = std::move(read).error();
  }

  OVREL_LOG_WARN(kTarget, "add_target: target fetch failed, falling back to composition refresh", ("error", *failure),
                 ("target_kind", display_name(kind)), ("target_resolume_id", id));
  // The placeholder error is always overwritten by the fetch below. The braces keep the copied
  // client alive only for that request.
  Result<Composition> composition = AppError::internal("unread");
  {
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    Result<Composition> fetched = co_await get_composition(client);
    composition = std::move(fetched);
  }
  if (!composition) co_return std::move(composition).error();
  const std::vector<VideoEffect>* effects = effects_in_composition(*composition, kind, id);
  const std::optional<std::int64_t> found = pick_new_effect_id(ids_before, effects, effect_uri);
  if (!found) co_return AppError::not_found("Failed to resolve new effect ID");
  // In this path the target's name comes from the same fresh composition. When the composition
  // gives no name, the value is an empty string: still set, so add_and_stamp does not consult the
  // cache.
  ResolvedEffect resolved{*found, target_display_name(*composition, kind, id).value_or(std::string())};
  // The cache takes the fetched composition only after an id was found. On a failed pick the fetch
  // is discarded.
  co_await ctx.cache->replace_composition(std::move(*composition));
  co_return resolved;
}

// The per-target add lock, created on first use.
boost::asio::awaitable<std::shared_ptr<runtime::AsyncMutex<>>> add_lock_for(ServiceContext& ctx, AddLockKey key) {
  {
    // A read lock serves the common case of an existing lock.
    auto locks = co_await ctx.add_locks.read();
    const auto it = locks->find(key);
    if (it != locks->end()) co_return it->second;
  }
  auto locks = co_await ctx.add_locks.write();
  // The entry is checked again under the write lock, since another task may have inserted it
  // between the two locks; operator[] makes an empty slot that is filled here.
  auto& entry = (*locks)[key];
  if (!entry) entry = std::make_shared<runtime::AsyncMutex<>>();
  co_return entry;
}

// Drops the map's entry when nobody but the map and this task holds the lock.
boost::asio::awaitable<void> forget_add_lock(ServiceContext& ctx, AddLockKey key,
                                             std::shared_ptr<runtime::AsyncMutex<>> lock) {
  // A use count of 2 means only the map and this caller hold it. This is checked once without the
  // lock to skip the write lock when others wait, then again under it. The entry must also still
  // be this very mutex, because a newer one could have replaced it.
  if (lock.use_count() > 2) co_return;
  auto locks = co_await ctx.add_locks.write();
  const auto it = locks->find(key);
  if (it != locks->end() && it->second == lock && lock.use_count() == 2) locks->erase(it);
}

struct StampedEffect {
  std::int64_t effect_instance_id = 0;
  std::string target_name;
};

// Steps under the per-target lock: the effect is added, found and stamped.
boost::asio::awaitable<Result<StampedEffect>> add_and_stamp(ServiceContext& ctx, const Control& control,
                                                            ControlTargetKind kind, std::int64_t id) {
  // What the target held before: the new effect is the one that was not there.
  Result<std::optional<std::vector<VideoEffect>>> before = co_await read_target_effects(ctx, kind, id, false);
  if (!before) co_return std::move(before).error();
  // A target with no effects list gives an empty baseline, so any fitting effect found afterwards
  // counts as new.
  const std::vector<std::int64_t> ids_before = effect_ids(*before ? &**before : nullptr);

  const std::string path = target_path(kind, id);
  const std::string& uri = control.effect_uri;
  auto attempt = [&ctx, &path, &uri]() -> boost::asio::awaitable<Result<void>> {
    // Each attempt takes a fresh copy of the client, so a base URL changed between retries is used
    // by the next try.
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    Result<void> answer = co_await add_effect(client, path, uri);
    co_return answer;
  };
  const RetryPolicy policy;
  // Default retry policy; the pauses are scaled by the context, for example 1.0 at run time.
  Result<void> added = co_await with_retry<void>(policy, attempt, ctx.retry_pause_scale);
  if (!added) co_return std::move(added).error();

  Result<ResolvedEffect> resolved = co_await resolve_new_effect(ctx, kind, id, ids_before, control.effect_uri);
  if (!resolved) co_return std::move(resolved).error();
  const std::int64_t effect_id = resolved->effect_instance_id;

  std::string name;
  if (resolved->target_name) {
    name = *resolved->target_name;
  } else {
    // Without a name from the composition fallback, the name comes from the cached composition. It
    // is left empty when none is cached or the target has no display name there.
    auto composition = co_await ctx.cache->composition.read();
    if (*composition) name = target_display_name(**composition, kind, id).value_or(std::string());
  }

  // The display name carries the Control's name and id, which is how a copy is found again later.
  std::string stamp = format_stamp(control.name, control.id);
  Result<void> stamped = co_await set_display_name(ctx, effect_id, std::move(stamp));
  if (!stamped) {
    OVREL_LOG_WARN(kTarget, "add_target: failed to stamp Ovrel display_name", ("error", stamped.error()),
                   ("effect_instance_id", effect_id));
    // Without its stamp no reconciliation could ever find the copy again: it goes, and the add fails.
    Result<RemovalOutcome> removed = co_await remove_effect(ctx, kind, id, effect_id);
    // The cleanup is best effort. Whether it succeeds or not, the add fails with the stamping
    // error.
    if (!removed) {
      OVREL_LOG_WARN(kTarget, "add_target: failed to remove the unstamped effect", ("error", removed.error()),
                     ("effect_instance_id", effect_id));
    }
    co_return std::move(stamped).error();
  }
  co_return StampedEffect{effect_id, std::move(name)};
}

ControlList::iterator find_control(ControlList& controls, std::string_view id) {
  // Returns end() when no Control has this id; callers must check before dereferencing.
  return std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.id == id; });
}

// The Control was deleted (or the project switched) while its copy was being added: nothing owns the copy.
boost::asio::awaitable<Result<Control>> remove_orphaned_copy(ServiceContext& ctx, const ControlTarget& t,
                                                             const std::string& control_id) {
  // add_target always sets the effect id. value_or(0) only guards a message built without one.
  const std::int64_t effect_id = t.effect_instance_id.value_or(0);
  Result<RemovalOutcome> removed = co_await remove_effect(ctx, t.kind, t.resolume_id, effect_id);
  if (!removed) {
    OVREL_LOG_WARN(kTarget, "add_target: failed to remove the effect of a vanished Control", ("error", removed.error()),
                   ("effect_instance_id", effect_id));
  }
  // The answer is not-found for the Control whether or not the Resolume removal succeeded.
  co_return control_not_found(control_id);
}

}  // namespace

// Effects without an id are skipped, and a null list gives an empty vector.
std::vector<std::int64_t> effect_ids(const std::vector<VideoEffect>* effects) {
  std::vector<std::int64_t> ids;
  if (!effects) return ids;
  for (const auto& effect : *effects) {
    if (effect.id) ids.push_back(*effect.id);
  }
  return ids;
}

// Succeeds only for exactly one effect that is absent from ids_before and fits the URI's name.
// Example: before {1, 2}, after {1, 2, 7} gives 7. After {1, 2, 7, 8} with both fitting gives
// nothing, as an ambiguous result. A null list also gives nothing.
std::optional<std::int64_t> pick_new_effect_id(const std::vector<std::int64_t>& ids_before,
                                               const std::vector<VideoEffect>* effects_after,
                                               std::string_view effect_uri) {
  if (!effects_after) return std::nullopt;
  const std::optional<std::string> wanted = uri_effect_name(effect_uri);
  std::optional<std::int64_t> found;
  for (const auto& effect : *effects_after) {
    if (!effect.id) continue;
    if (std::find(ids_before.begin(), ids_before.end(), *effect.id) != ids_before.end()) continue;
    if (!name_fits(effect, wanted)) continue;
    if (found) return std::nullopt;
    found = *effect.id;
  }
  return found;
}

boost::asio::awaitable<Result<std::optional<std::vector<VideoEffect>>>> read_target_effects(ServiceContext& ctx,
                                                                                           ControlTargetKind kind,
                                                                                           std::int64_t id,
                                                                                           bool cache_it) {
  using Answer = std::optional<std::vector<VideoEffect>>;
  const RestClient client = co_await copy_rest_client(ctx.rest_client);
  switch (kind) {
    case ControlTargetKind::LayerGroup: {
      Result<LayerGroup> read = co_await get_layer_group(client, id);
      if (!read) co_return std::move(read).error();
      Answer effects = effects_of_track(read->video);
      // With cache_it set, the whole fetched record replaces the cached one after its effects were
      // copied out.
      if (cache_it) co_await ctx.cache->update_cached_layer_group(std::move(*read));
      co_return effects;
    }
    case ControlTargetKind::Layer: {
      Result<Layer> read = co_await get_layer(client, id);
      if (!read) co_return std::move(read).error();
      Answer effects = effects_of_track(read->video);
      if (cache_it) co_await ctx.cache->update_cached_layer(std::move(*read));
      co_return effects;
    }
    case ControlTargetKind::Clip: {
      Result<Clip> read = co_await get_clip(client, id);
      if (!read) co_return std::move(read).error();
      Answer effects = effects_of_track(read->video);
      if (cache_it) co_await ctx.cache->update_cached_clip(std::move(*read));
      co_return effects;
    }
    // The whole composition is not read by this path; it falls through to a validation error.
    case ControlTargetKind::Composition: break;
  }
  co_return AppError::validation("resolve_effect_id_from_target only supports Layer/LayerGroup/Clip");
}

boost::asio::awaitable<Result<Control>> add_target(std::shared_ptr<ServiceContext> ctx, std::string control_id,
                                                   ControlTargetInput input) {
  Result<void> valid = validate_target_kind(input.kind);
  if (!valid) co_return std::move(valid).error();
  // Works on a copy of the Control, since this runs outside the worker while other arms may change
  // the list.
  Result<Control> found = co_await get_control(*ctx, control_id);
  if (!found) co_return std::move(found).error();
  const Control control = std::move(*found);

  // Only a target that already holds an effect id counts as registered. A slot for the same target
  // without an effect is filled by the add.
  const bool registered = std::any_of(control.targets.begin(), control.targets.end(), [&](const ControlTarget& t) {
    return t.kind == input.kind && t.resolume_id == input.resolume_id && t.effect_instance_id.has_value();
  });
  if (registered) {
    OVREL_LOG_DEBUG(kTarget, "add_target: skip duplicate target already registered", ("control_id", control_id),
                    ("target_kind", display_name(input.kind)), ("target_resolume_id", input.resolume_id));
    co_return control;
  }

  // The lock is keyed by target, not by Control. Two Controls adding to the same layer are
  // serialized, so neither sees the other's effect as its own new id.
  const AddLockKey key{input.kind, input.resolume_id};
  std::shared_ptr<runtime::AsyncMutex<>> lock = co_await add_lock_for(*ctx, key);
  Result<StampedEffect> stamped = AppError::internal("unset");
  {
    // Held only for the add, the lookup and the stamp. It is released before the message goes to
    // the worker, so the queue is never awaited with the target locked.
    auto held = co_await lock->lock();
    Result<StampedEffect> outcome = co_await add_and_stamp(*ctx, control, input.kind, input.resolume_id);
    stamped = std::move(outcome);
  }
  if (!stamped) co_return std::move(stamped).error();
  // The map entry is dropped only after a successful add, and only when no other add is waiting on
  // the same lock.
  co_await forget_add_lock(*ctx, key, lock);
  lock.reset();

  ControlTarget target;
  target.kind = input.kind;
  target.resolume_id = input.resolume_id;
  target.effect_instance_id = stamped->effect_instance_id;
  target.name = std::move(stamped->target_name);
  // Marked PendingAdd. The spawned confirmation task later sends ConfirmPendingTarget for it.
  target.status = ControlTargetStatus::PendingAdd;
  mutation::ApplyAddedTarget message{std::move(target), control_id, {}};
  Result<Control> applied = co_await request_mutation(ctx->mutation_tx, std::move(message));
  co_return applied;
}

// Worker arm. It links the stamped copy to its Control, or removes the copy when no Control can
// own it.
boost::asio::awaitable<Result<Control>> apply_added_target(ServiceContext& ctx, const mutation::ApplyAddedTarget& m) {
  const ControlTarget& t = m.target;
  const std::int64_t effect_id = t.effect_instance_id.value_or(0);
  Control updated;
  bool duplicate = false;
  {
    auto controls = co_await ctx.controls->write();
    const auto it = find_control(*controls, m.control_id);
    if (it == controls->end()) {
      // The list is unlocked before the Resolume removal, so no request is awaited while the
      // Control list is write-locked.
      controls.unlock();
      auto removing = remove_orphaned_copy(ctx, t, m.control_id);
      co_return co_await std::move(removing);
    }
    auto same_target = [&](const ControlTarget& existing) {
      return existing.kind == t.kind && existing.resolume_id == t.resolume_id;
    };
    // A target that already carries this very effect was linked to it meanwhile (a reconciliation found
    // its stamp): that is the new copy, not a second one.
    duplicate = std::any_of(it->targets.begin(), it->targets.end(), [&](const ControlTarget& existing) {
      return same_target(existing) && existing.effect_instance_id.has_value() &&
             *existing.effect_instance_id != effect_id;
    });
    if (!duplicate) {
      // Otherwise the first slot for this target, either empty or holding this same id, is filled
      // in place. Only when there is none is a target appended. An empty name keeps the slot's old
      // one.
      const auto empty = std::find_if(it->targets.begin(), it->targets.end(), same_target);
      if (empty != it->targets.end()) {
        empty->effect_instance_id = t.effect_instance_id;
        empty->resolume_id = t.resolume_id;
        empty->kind = t.kind;
        empty->status = t.status;
        if (!t.name.empty()) empty->name = t.name;
      } else {
        it->targets.push_back(t);
      }
    }
    // Copied while still locked, for the subscription, the event and the answer after the lock is
    // released.
    updated = *it;
  }

  // On a duplicate there is no subscription, grace, pending add or auto-save, but listeners are
  // still told.
  if (duplicate) {
    Result<RemovalOutcome> removed = co_await remove_effect(ctx, t.kind, t.resolume_id, effect_id);
    if (!removed) {
      OVREL_LOG_WARN(kTarget, "add_target: failed to clean up racing duplicate effect", ("error", removed.error()),
                     ("effect_instance_id", effect_id));
    }
    (void)emit_control_event(ctx.app, "ovrel:control-updated", updated);
    co_return updated;
  }

  // A failed subscription does not fail the add; its result is ignored.
  Result<void> subscribed = co_await subscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, updated);
  (void)subscribed;
  co_await deliver_owed_values(ctx, updated);
  {
    // The new effect counts as present for one broadcast, even if that broadcast does not show it
    // yet.
    auto grace = co_await ctx.effect_grace.write();
    (*grace)[effect_id] = 1;
  }
  // fetch_add returns the previous value and the counter starts at 1, so the first token is 1. A
  // newer add on the same key overwrites the entry, so an earlier add's token no longer matches
  // it.
  const std::uint64_t token = ctx.add_token_counter.fetch_add(1);
  {
    auto pending = co_await ctx.pending_adds.write();
    (*pending)[TargetKey{m.control_id, t.kind, t.resolume_id}] = token;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  // The task captures only copies (the sender, ids, token and kind), never the context reference
  // of this arm.
  runtime::spawn(executor, [tx = ctx.mutation_tx, control_id = m.control_id, resolume_id = t.resolume_id, effect_id,
                            token, kind = t.kind]() -> boost::asio::awaitable<void> {
    co_await pending_add_confirmation(tx, control_id, resolume_id, effect_id, token, kind);
  });
  request_autosave(ctx.autosave_tx);
  (void)emit_control_event(ctx.app, "ovrel:control-updated", updated);
  co_return updated;
}

boost::asio::awaitable<Result<Control>> remove_target(ServiceContext& ctx, const mutation::RemoveTarget& m) {
  // A copy of the Control is read first, so the Resolume removal below runs before the list is
  // locked for writing.
  Result<Control> found = co_await get_control(ctx, m.control_id);
  if (!found) co_return std::move(found).error();
  const auto first = std::find_if(found->targets.begin(), found->targets.end(),
                                  [&](const ControlTarget& t) { return t.resolume_id == m.resolume_id; });
  if (first == found->targets.end()) co_return AppError::not_found(fmt::format("Target not found: {}", m.resolume_id));
  const ControlTarget target = *first;

  // A known effect is removed by its id, and its owed values and grace entry go with it. An
  // ambiguous target instead has every Ovrel effect of this Control removed from it. Any other
  // target only leaves the list.
  if (target.effect_instance_id) {
    const std::int64_t effect_id = *target.effect_instance_id;
    Result<RemovalOutcome> removed = co_await remove_effect(ctx, target.kind, target.resolume_id, effect_id);
    if (!removed) {
      OVREL_LOG_WARN(kTarget, "remove_target: Resolume removal failed", ("error", removed.error()),
                     ("effect_instance_id", effect_id));
    }
    ctx.owed_values.forget_copy(m.control_id, effect_id);
    // Removal failures are only logged; the target still leaves the Control.
    auto grace = co_await ctx.effect_grace.write();
    grace->erase(effect_id);
  } else if (target.status == ControlTargetStatus::EffectAmbiguous) {
    Result<void> removed = co_await remove_ovrel_effects_on_target(ctx, m.control_id, target.kind, target.resolume_id);
    if (!removed) {
      OVREL_LOG_WARN(kTarget, "remove_target: ambiguous cleanup failed", ("error", removed.error()),
                     ("control_id", m.control_id), ("target_resolume_id", target.resolume_id));
    }
  }

  Control updated;
  {
    auto controls = co_await ctx.controls->write();
    const auto it = find_control(*controls, m.control_id);
    // If the Control is gone, the answer is not-found even though the Resolume removal has already
    // been attempted.
    if (it == controls->end()) co_return control_not_found(m.control_id);
    // Every target with this Resolume id is removed, not only the first one matched above.
    std::erase_if(it->targets, [&](const ControlTarget& t) { return t.resolume_id == m.resolume_id; });
    updated = *it;
  }
  {
    auto pending = co_await ctx.pending_adds.write();
    // The pending add is cleared under the first match's kind, so an earlier add's token no longer
    // matches any entry.
    pending->erase(TargetKey{m.control_id, target.kind, m.resolume_id});
  }
  request_autosave(ctx.autosave_tx);
  // All of the Control's routes are dropped, and the remaining targets are subscribed again from
  // the updated Control.
  co_await remove_control_routes(*ctx.subscriptions, m.control_id);
  Result<void> subscribed = co_await subscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, updated);
  (void)subscribed;
  (void)emit_control_event(ctx.app, "ovrel:control-updated", updated);
  co_return updated;
}

}  // namespace ovrel
