/*
 * Keeps the cached composition current and answers lookups on it; each coroutine holds the write
 * or read side of the composition lock from its co_await until it returns. Writers either replace
 * the whole optional or patch one group, layer or clip in place by id, and do nothing when no
 * composition is cached or no element matches. Readers find an effect list through the
 * composition_lookup functions and return copied names, paths or ids, so nothing they hand back
 * points into the locked composition.
 */
#include "resolume/cache.h"

#include "resolume/stamp.h"

namespace ovrel {

boost::asio::awaitable<void> CompositionCache::replace_composition(Composition c) {
  {
    auto guard = co_await composition.write();
    *guard = std::move(c);
  }
  replacements_.fetch_add(1);
}

boost::asio::awaitable<void> CompositionCache::update_cached_layer_group(LayerGroup group) {
  auto guard = co_await composition.write();
  // With no composition or no group list cached the update is dropped, and a group matching no id
  // is never appended.
  if (!*guard || !(*guard)->layergroups) co_return;
  for (auto& g : *(*guard)->layergroups) {
    if (g.id == group.id) {
      g = std::move(group);
      co_return;
    }
  }
}

boost::asio::awaitable<void> CompositionCache::update_cached_layer(Layer layer) {
  auto guard = co_await composition.write();
  if (!*guard || !(*guard)->layers) co_return;
  for (auto& l : *(*guard)->layers) {
    if (l.id == layer.id) {
      l = std::move(layer);
      co_return;
    }
  }
}

boost::asio::awaitable<void> CompositionCache::update_cached_clip(Clip clip) {
  // A clip without an id cannot be matched, so it is dropped before any lock is taken.
  if (!clip.id) co_return;
  const std::int64_t id = *clip.id;
  auto guard = co_await composition.write();
  if (!*guard) co_return;
  Composition& c = **guard;
  // The search stops at the first replacement, so a clip id found in two places changes only the
  // first.
  if (replace_clip_in_layers(c.layers, id, clip)) co_return;
  if (!c.layergroups) co_return;
  for (auto& g : *c.layergroups) {
    if (replace_clip_in_layers(g.layers, id, clip)) co_return;
  }
}

boost::asio::awaitable<std::optional<std::string>> CompositionCache::cached_effect_name(std::int64_t effect_instance_id) {
  auto guard = co_await composition.read();
  if (!*guard) co_return std::nullopt;
  // Lists come in all_effect_lists order (composition, layers, groups, then clips), and the first
  // effect with the id wins.
  for (const EffectList* list : all_effect_lists(**guard)) {
    if (const VideoEffect* e = find_effect(*list, effect_instance_id)) co_return e->name;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<std::vector<std::string>> CompositionCache::effect_parameter_paths(
    ControlTargetKind kind, std::int64_t target_id, std::int64_t effect_instance_id) {
  auto guard = co_await composition.read();
  if (!*guard) co_return std::vector<std::string>{};
  // A missing target, a target without effects and an unknown effect all give the same empty list.
  const EffectList* list = target_effects(**guard, kind, target_id);
  const VideoEffect* effect = list ? find_effect(*list, effect_instance_id) : nullptr;
  if (effect == nullptr) co_return std::vector<std::string>{};
  co_return parameter_paths_of(*effect);
}

// The path is taken by value so it outlives the suspension at the lock; parameter_id_of reads it
// as a view.
boost::asio::awaitable<std::optional<std::int64_t>> CompositionCache::cached_parameter_id(
    ControlTargetKind kind, std::int64_t target_id, std::int64_t effect_instance_id, std::string path) {
  auto guard = co_await composition.read();
  if (!*guard) co_return std::nullopt;
  const EffectList* list = target_effects(**guard, kind, target_id);
  const VideoEffect* effect = list ? find_effect(*list, effect_instance_id) : nullptr;
  if (effect == nullptr) co_return std::nullopt;
  co_return parameter_id_of(*effect, path);
}

boost::asio::awaitable<std::vector<std::int64_t>> CompositionCache::stamped_effects_on_target(
    ControlTargetKind kind, std::int64_t target_id, std::string short_id) {
  std::vector<std::int64_t> ids;
  auto guard = co_await composition.read();
  if (!*guard) co_return ids;
  const EffectList* list = target_effects(**guard, kind, target_id);
  if (list == nullptr) co_return ids;
  for (const auto& e : *list) {
    // Effects without an id or display name have no stamp to report.
    if (!e.id || !e.display_name) continue;
    auto stamp = parse_stamp(*e.display_name);
    if (stamp && stamp->short_id == short_id) ids.push_back(*e.id);
  }
  co_return ids;
}

}  // namespace ovrel
