#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "models/control.h"
#include "models/resolume_composition.h"

namespace ovrel {

// Lookups on a composition that the caller already holds (under the cache's read lock, or a copy).

using EffectList = std::vector<VideoEffect>;

const EffectList* target_effects(const Composition& c, ControlTargetKind kind, std::int64_t id);
EffectList* target_effects(Composition& c, ControlTargetKind kind, std::int64_t id);

template <class T>
struct Found {
  std::size_t position;
  const T* item;
};

std::optional<Found<LayerGroup>> find_layer_group(const Composition& c, std::int64_t id);
// The composition's own layers first, then those of each group; the position is within the list where
// the layer was found.
std::optional<Found<Layer>> find_layer(const Composition& c, std::int64_t id);
// Clips of the composition's own layers only.
std::optional<Found<Clip>> find_clip(const Composition& c, std::int64_t id);

// Every existing effect list: the composition's, its layers', its groups', then its layers' clips'.
std::vector<const EffectList*> all_effect_lists(const Composition& c);

struct TargetEffects {
  ControlTargetKind kind;
  std::int64_t id;
  const EffectList* effects;
};
// The composition (id 0), its layers, its groups, then its layers' clips; entries without an effect
// list are left out.
std::vector<TargetEffects> all_targets(const Composition& c);

std::string layer_group_display_name(const LayerGroup& group, std::size_t position);
std::string layer_display_name(const Layer& layer, std::size_t position);
std::optional<std::string> target_display_name(const Composition& c, ControlTargetKind kind, std::int64_t id);

// Replaces the first clip with this id in the first layer holding it; true when one was replaced.
bool replace_clip_in_layers(std::optional<std::vector<Layer>>& layers, std::int64_t clip_id, const Clip& clip);

// The parameter paths of one effect: "bypassed", "mixer.{key}", the params keys, "effect.{key}".
std::vector<std::string> parameter_paths_of(const VideoEffect& effect);
// Resolume's id of the parameter at a path of an effect.
std::optional<std::int64_t> parameter_id_of(const VideoEffect& effect, std::string_view path);
// The integer "id" of a parameter object, when it fits a signed 64-bit number.
std::optional<std::int64_t> json_id(const boost::json::value* parameter);

const VideoEffect* find_effect(const EffectList& effects, std::int64_t effect_instance_id);

}  // namespace ovrel
