/*
 * Removes effect copies from Resolume, sets their display names and keeps the cached composition
 * in step. Because Resolume deletes by position, remove_effect re-reads the target inside each
 * retried attempt through read_effects_now and finds the instance's offset there. It then builds
 * the DELETE path with effect_delete_path and afterwards drops the removed entry from the cache.
 * remove_ovrel_effects_on_target repeats this once per stamped copy, re-reading the whole
 * composition between rounds. ensure_effect_lists skips a read when the cache already shows some
 * filled effect list, and each REST call works on a copy of the shared client taken just before
 * it.
 */
#include "services/effect_operations.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "resolume/composition_lookup.h"
#include "resolume/rest.h"
#include "resolume/stamp.h"
#include "services/service_context.h"
#include "services/target_service.h"

namespace ovrel {

namespace {

// Null when the track or its effect list is absent, so callers test a single pointer.
template <class Track>
const EffectList* effects_in(const std::optional<Track>& video) {
  if (!video || !video->effects) return nullptr;
  return &*video->effects;
}

// Entries without an id are skipped; the first match gives the offset.
std::optional<std::size_t> offset_of(const EffectList& effects, std::int64_t effect_instance_id) {
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].id && *effects[i].id == effect_instance_id) return i;
  }
  return std::nullopt;
}

// The removal is known to have happened: the cached list must not keep the effect.
boost::asio::awaitable<void> forget_removed_effect(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id,
                                                   std::int64_t effect_instance_id) {
  // Works under the write lock. An empty cache, a target the cache does not hold, or an effect
  // already gone leaves nothing to change.
  auto composition = co_await ctx.cache->composition.write();
  if (!*composition) co_return;
  EffectList* effects = target_effects(**composition, kind, target_id);
  if (!effects) co_return;
  const auto offset = offset_of(*effects, effect_instance_id);
  if (offset) effects->erase(effects->begin() + static_cast<std::ptrdiff_t>(*offset));
}

// The target's effect list as Resolume holds it now (nullopt when it shows none); a target Resolume does
// not know (404) has none either.
boost::asio::awaitable<Result<std::optional<EffectList>>> read_effects_now(ServiceContext& ctx, ControlTargetKind kind,
                                                                           std::int64_t target_id) {
  Result<std::optional<EffectList>> read = AppError::internal("unread");
  // The composition's own list comes from a full composition read, which also replaces the whole
  // cache; other targets go through read_target_effects.
  if (kind == ControlTargetKind::Composition) {
    Result<Composition> composition = AppError::internal("unread");
    {
      const RestClient client = co_await copy_rest_client(ctx.rest_client);
      auto reading = get_composition(client);
      composition = co_await std::move(reading);
    }
    if (composition) {
      std::optional<EffectList> effects;
      if (composition->video && composition->video->effects) effects = *composition->video->effects;
      co_await ctx.cache->replace_composition(std::move(*composition));
      read = std::move(effects);
    } else {
      read = std::move(composition).error();
    }
  } else {
    auto reading = read_target_effects(ctx, kind, target_id, true);
    read = co_await std::move(reading);
  }
  // A 404 becomes an empty answer, which remove_effect reports as NotThere rather than as an
  // error; other errors pass through.
  if (!read && read.error().kind() == AppError::Kind::ResolumeApi && read.error().status() == 404) {
    co_return std::optional<EffectList>();
  }
  co_return read;
}

// Looks at the composition, each layer, each clip and each layer group, and stops at the first
// list that is not empty.
bool has_some_effect(const Composition& c) {
  auto filled = [](const EffectList* effects) { return effects != nullptr && !effects->empty(); };
  if (filled(effects_in(c.video))) return true;
  if (c.layers) {
    for (const auto& layer : *c.layers) {
      if (filled(effects_in(layer.video))) return true;
      if (!layer.clips) continue;
      for (const auto& clip : *layer.clips) {
        if (filled(effects_in(clip.video))) return true;
      }
    }
  }
  if (c.layergroups) {
    for (const auto& group : *c.layergroups) {
      if (filled(effects_in(group.video))) return true;
    }
  }
  return false;
}

}  // namespace

// The composition has no id, so it falls to the path after the switch. For example, Layer 12 at
// offset 2 gives "/composition/layers/by-id/12/effects/video/2".
std::string effect_delete_path(ControlTargetKind kind, std::int64_t target_id, std::size_t offset) {
  switch (kind) {
    case ControlTargetKind::LayerGroup:
      return fmt::format("/composition/layergroups/by-id/{}/effects/video/{}", target_id, offset);
    case ControlTargetKind::Layer:
      return fmt::format("/composition/layers/by-id/{}/effects/video/{}", target_id, offset);
    case ControlTargetKind::Clip: return fmt::format("/composition/clips/by-id/{}/effects/video/{}", target_id, offset);
    case ControlTargetKind::Composition: break;
  }
  return fmt::format("/composition/effects/video/{}", offset);
}

boost::asio::awaitable<Result<RemovalOutcome>> remove_effect(ServiceContext& ctx, ControlTargetKind kind,
                                                             std::int64_t target_id, std::int64_t effect_instance_id) {
  // Positions move whenever anybody adds or removes an effect, and the cache may be a push behind: only a
  // read made right before the DELETE tells which effect sits where.
  auto attempt = [&ctx, kind, target_id, effect_instance_id]() -> boost::asio::awaitable<Result<RemovalOutcome>> {
    Result<std::optional<EffectList>> now = co_await read_effects_now(ctx, kind, target_id);
    if (!now) co_return std::move(now).error();
    // An absent list or a missing instance both end the attempt as NotThere, with no DELETE sent.
    const std::optional<std::size_t> offset = *now ? offset_of(**now, effect_instance_id) : std::nullopt;
    if (!offset) co_return RemovalOutcome::NotThere;
    const std::string path = effect_delete_path(kind, target_id, *offset);
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    Result<void> answer = co_await delete_effect(client, path);
    if (!answer) co_return std::move(answer).error();
    co_return RemovalOutcome::Removed;
  };
  const RetryPolicy policy;
  Result<RemovalOutcome> result = co_await with_retry<RemovalOutcome>(policy, attempt, ctx.retry_pause_scale);
  // Only Removed edits the cache here; for NotThere, the fresh read already stands.
  if (result && *result == RemovalOutcome::Removed) {
    co_await forget_removed_effect(ctx, kind, target_id, effect_instance_id);
  }
  co_return result;
}

boost::asio::awaitable<Result<void>> set_display_name(ServiceContext& ctx, std::int64_t effect_instance_id,
                                                      std::string display_name) {
  // display_name is captured by reference; it is a parameter of this coroutine, so it lasts
  // through every retry.
  auto attempt = [&ctx, effect_instance_id, &display_name]() -> boost::asio::awaitable<Result<void>> {
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    Result<void> answer = co_await post_display_name(client, effect_instance_id, display_name);
    co_return answer;
  };
  const RetryPolicy policy;
  Result<void> result = co_await with_retry<void>(policy, attempt, ctx.retry_pause_scale);
  co_return result;
}

boost::asio::awaitable<Result<void>> remove_ovrel_effects_on_target(ServiceContext& ctx, std::string control_id,
                                                                    ControlTargetKind kind, std::int64_t target_id) {
  // Stamps are searched in the cache, so it must hold effect lists first; a failed read ends the
  // call.
  Result<void> lists = co_await ensure_effect_lists(ctx);
  if (!lists) co_return lists;
  const std::string prefix(short_id(control_id));
  // Removes one copy per round. Three stamped copies take three removals, and the fourth round
  // finds none and returns success. Copies still present after kMaxStampedRemovalRounds rounds
  // give an Internal error.
  for (std::uint32_t round = 1; round <= kMaxStampedRemovalRounds; ++round) {
    std::vector<std::int64_t> stamped = co_await ctx.cache->stamped_effects_on_target(kind, target_id, prefix);
    if (stamped.empty()) co_return Result<void>();
    Result<RemovalOutcome> removed = co_await remove_effect(ctx, kind, target_id, stamped.front());
    // NotThere is not an error; the re-read below decides what remains.
    if (!removed) co_return std::move(removed).error();
    // A failed re-read leaves the cache as it was; the next round finds the same copy again.
    auto refreshing = refresh_cached_composition(ctx);
    (void)co_await std::move(refreshing);
  }
  co_return AppError::internal(fmt::format("remove_ovrel_effects_on_target: exceeded {} rounds — duplicates may remain",
                                           kMaxStampedRemovalRounds));
}

boost::asio::awaitable<Result<void>> refresh_cached_composition(ServiceContext& ctx) {
  Result<Composition> read = AppError::internal("unread");
  {
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    auto reading = get_composition(client);
    read = co_await std::move(reading);
  }
  if (!read) co_return std::move(read).error();
  co_await ctx.cache->replace_composition(std::move(*read));
  co_return Result<void>();
}

boost::asio::awaitable<Result<void>> ensure_effect_lists(ServiceContext& ctx) {
  {
    auto composition = co_await ctx.cache->composition.read();
    // Any filled list anywhere counts, so a cache whose lists are all empty or absent is always
    // read again.
    if (*composition && has_some_effect(**composition)) co_return Result<void>();
  }
  auto refreshing = refresh_cached_composition(ctx);
  Result<void> refreshed = co_await std::move(refreshing);
  co_return refreshed;
}

// Only failures are joined. Two failures showing "a" and "b" give Connection "a; b", while an
// empty vector or all successes give success.
Result<void> join_error_messages(const std::vector<Result<void>>& results) {
  std::string joined;
  bool failed = false;
  for (const auto& result : results) {
    if (result.ok()) continue;
    if (failed) joined += "; ";
    joined += result.error().display();
    failed = true;
  }
  if (!failed) return Result<void>();
  return AppError::connection(std::move(joined));
}

}  // namespace ovrel
