#include "services/effect_operations.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "resolume/composition_lookup.h"
#include "resolume/rest.h"
#include "resolume/stamp.h"
#include "services/service_context.h"

namespace ovrel {

namespace {

template <class Track>
const EffectList* effects_in(const std::optional<Track>& video) {
  if (!video || !video->effects) return nullptr;
  return &*video->effects;
}

// Where Resolume's DELETE addresses a target: its effect list and the path prefix naming it by position.
struct DeleteSite {
  const EffectList* effects = nullptr;
  std::string prefix;
};

template <class Item>
std::optional<DeleteSite> first_by_id(const std::optional<std::vector<Item>>& items, std::int64_t id,
                                      std::string_view list_path) {
  if (!items) return std::nullopt;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Item& item = (*items)[i];
    if (item.id && *item.id == id) return DeleteSite{effects_in(item.video), fmt::format("{}/{}", list_path, i + 1)};
  }
  return std::nullopt;
}

std::optional<DeleteSite> delete_site(const Composition& c, ControlTargetKind kind, std::int64_t id) {
  switch (kind) {
    case ControlTargetKind::Composition: return DeleteSite{effects_in(c.video), "/composition"};
    case ControlTargetKind::LayerGroup: return first_by_id(c.layergroups, id, "/composition/layergroups");
    case ControlTargetKind::Layer: return first_by_id(c.layers, id, "/composition/layers");
    case ControlTargetKind::Clip: {
      const auto clip = find_clip(c, id);
      if (!clip) return std::nullopt;
      return DeleteSite{effects_in(clip->item->video), fmt::format("/composition/clips/by-id/{}", id)};
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> offset_of(const EffectList& effects, std::int64_t effect_instance_id) {
  for (std::size_t i = 0; i < effects.size(); ++i) {
    if (effects[i].id && *effects[i].id == effect_instance_id) return i;
  }
  return std::nullopt;
}

// The removal is known to have happened: the cached list must not keep the effect, or the next offset
// on this target would point one effect too far.
boost::asio::awaitable<void> forget_removed_effect(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id,
                                                   std::int64_t effect_instance_id) {
  auto composition = co_await ctx.cache->composition.write();
  if (!*composition) co_return;
  const auto site = delete_site(**composition, kind, target_id);
  if (!site || !site->effects) co_return;
  auto& effects = const_cast<EffectList&>(*site->effects);
  const auto offset = offset_of(effects, effect_instance_id);
  if (offset) effects.erase(effects.begin() + static_cast<std::ptrdiff_t>(*offset));
}

boost::asio::awaitable<Result<void>> reread_target(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id) {
  const RestClient client = co_await copy_rest_client(ctx.rest_client);
  switch (kind) {
    case ControlTargetKind::Composition: {
      auto refreshing = refresh_cached_composition(ctx);
      Result<void> refreshed = co_await std::move(refreshing);
      co_return refreshed;
    }
    case ControlTargetKind::LayerGroup: {
      Result<LayerGroup> read = co_await get_layer_group(client, target_id);
      if (!read) co_return std::move(read).error();
      co_await ctx.cache->update_cached_layer_group(std::move(*read));
      co_return Result<void>();
    }
    case ControlTargetKind::Layer: {
      Result<Layer> read = co_await get_layer(client, target_id);
      if (!read) co_return std::move(read).error();
      co_await ctx.cache->update_cached_layer(std::move(*read));
      co_return Result<void>();
    }
    case ControlTargetKind::Clip: {
      Result<Clip> read = co_await get_clip(client, target_id);
      if (!read) co_return std::move(read).error();
      co_await ctx.cache->update_cached_clip(std::move(*read));
      co_return Result<void>();
    }
  }
  co_return Result<void>();
}

// A removal whose outcome is unknown (no answer) or that found the cache wrong (404): read the target
// back; when even that fails, positions on this target stay off limits.
boost::asio::awaitable<void> resettle_target(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id) {
  Result<void> read = co_await reread_target(ctx, kind, target_id);
  if (read.ok()) {
    ctx.unsettled_targets.settle(kind, target_id);
  } else {
    ctx.unsettled_targets.mark(kind, target_id, ctx.cache->replacements());
  }
}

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

std::optional<std::string> resolve_effect_delete_path(const Composition& composition, ControlTargetKind kind,
                                                      std::int64_t target_id, std::int64_t effect_instance_id) {
  const auto site = delete_site(composition, kind, target_id);
  if (!site || !site->effects) return std::nullopt;
  const auto offset = offset_of(*site->effects, effect_instance_id);
  if (!offset) return std::nullopt;
  return fmt::format("{}/effects/video/{}", site->prefix, *offset);
}

boost::asio::awaitable<Result<void>> remove_effect(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id,
                                                   std::int64_t effect_instance_id) {
  if (ctx.unsettled_targets.is_unsettled(kind, target_id, ctx.cache->replacements())) {
    co_return AppError::connection(fmt::format("Effects of {} {} unknown after a failed removal; not deleting by position",
                                               display_name(kind), target_id));
  }
  std::optional<std::string> path;
  {
    auto composition = co_await ctx.cache->composition.read();
    if (*composition) path = resolve_effect_delete_path(**composition, kind, target_id, effect_instance_id);
  }
  if (!path) {
    co_return AppError::not_found(
        fmt::format("Cannot resolve DELETE path for effect {} on {}", effect_instance_id, display_name(kind)));
  }

  const std::string& effect_path = *path;
  auto attempt = [&ctx, &effect_path]() -> boost::asio::awaitable<Result<void>> {
    const RestClient client = co_await copy_rest_client(ctx.rest_client);
    Result<void> answer = co_await delete_effect(client, effect_path);
    co_return answer;
  };
  const RetryPolicy policy;
  Result<void> result = co_await with_retry<void>(policy, attempt, ctx.retry_pause_scale);
  if (result.ok()) {
    co_await forget_removed_effect(ctx, kind, target_id, effect_instance_id);
  } else if (!is_retryable(result.error())) {
    co_await resettle_target(ctx, kind, target_id);
  }
  co_return result;
}

boost::asio::awaitable<Result<void>> set_display_name(ServiceContext& ctx, std::int64_t effect_instance_id,
                                                      std::string display_name) {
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
  Result<void> lists = co_await ensure_effect_lists(ctx);
  if (!lists) co_return lists;
  const std::string prefix(short_id(control_id));
  for (std::uint32_t round = 1; round <= kMaxStampedRemovalRounds; ++round) {
    std::vector<std::int64_t> stamped = co_await ctx.cache->stamped_effects_on_target(kind, target_id, prefix);
    if (stamped.empty()) co_return Result<void>();
    Result<void> removed = co_await remove_effect(ctx, kind, target_id, stamped.front());
    if (!removed) co_return removed;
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
    if (*composition && has_some_effect(**composition)) co_return Result<void>();
  }
  auto refreshing = refresh_cached_composition(ctx);
  Result<void> refreshed = co_await std::move(refreshing);
  co_return refreshed;
}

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
