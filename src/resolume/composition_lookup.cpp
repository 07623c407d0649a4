/*
 * Resolves control targets inside a composition the caller already holds: groups, layers, clips
 * and effects by id, every effect list, display names, and Resolume parameter ids for effect
 * parameter paths. Each search is a linear scan in list order that returns the first match, and
 * elements without an id never match. Returned pointers and Found items point into the given
 * composition, so they stay valid only while it is neither changed nor destroyed.
 */
#include "resolume/composition_lookup.h"

#include <fmt/format.h>

#include "resolume/stamp.h"

namespace ovrel {

namespace {

// An absent track and a track without effects both give null, so callers handle one case.
template <class Track>
const EffectList* effects_of(const std::optional<Track>& video) {
  if (!video || !video->effects) return nullptr;
  return &*video->effects;
}

// An empty string value is passed through; only the clip case of target_display_name treats it as
// missing.
std::optional<std::string> name_value(const std::optional<StringParameter>& name) {
  if (!name || !name->value) return std::nullopt;
  return name->value;
}

}  // namespace

std::optional<Found<LayerGroup>> find_layer_group(const Composition& c, std::int64_t id) {
  if (!c.layergroups) return std::nullopt;
  for (std::size_t i = 0; i < c.layergroups->size(); ++i) {
    const auto& g = (*c.layergroups)[i];
    if (g.id && *g.id == id) return Found<LayerGroup>{i, &g};
  }
  return std::nullopt;
}

std::optional<Found<Layer>> find_layer(const Composition& c, std::int64_t id) {
  // The position is the index in the list searched, so the first layer of the second group reports
  // position 0.
  auto search = [&](const std::optional<std::vector<Layer>>& layers) -> std::optional<Found<Layer>> {
    if (!layers) return std::nullopt;
    for (std::size_t i = 0; i < layers->size(); ++i) {
      const auto& l = (*layers)[i];
      if (l.id && *l.id == id) return Found<Layer>{i, &l};
    }
    return std::nullopt;
  };
  if (auto found = search(c.layers)) return found;
  if (c.layergroups) {
    for (const auto& g : *c.layergroups) {
      if (auto found = search(g.layers)) return found;
    }
  }
  return std::nullopt;
}

std::optional<Found<Clip>> find_clip(const Composition& c, std::int64_t id) {
  if (!c.layers) return std::nullopt;
  for (const auto& layer : *c.layers) {
    if (!layer.clips) continue;
    // The position is the clip's index within its own layer; the third clip of any layer has
    // position 2.
    for (std::size_t i = 0; i < layer.clips->size(); ++i) {
      const auto& clip = (*layer.clips)[i];
      if (clip.id && *clip.id == id) return Found<Clip>{i, &clip};
    }
  }
  return std::nullopt;
}

const EffectList* target_effects(const Composition& c, ControlTargetKind kind, std::int64_t id) {
  switch (kind) {
    // The id is ignored for the composition itself.
    case ControlTargetKind::Composition: return effects_of(c.video);
    case ControlTargetKind::LayerGroup: {
      auto g = find_layer_group(c, id);
      return g ? effects_of(g->item->video) : nullptr;
    }
    case ControlTargetKind::Layer: {
      auto l = find_layer(c, id);
      return l ? effects_of(l->item->video) : nullptr;
    }
    case ControlTargetKind::Clip: {
      auto clip = find_clip(c, id);
      return clip ? effects_of(clip->item->video) : nullptr;
    }
  }
  // Reached only for a kind value outside the four enumerators.
  return nullptr;
}

EffectList* target_effects(Composition& c, ControlTargetKind kind, std::int64_t id) {
  // The list found lies in c, which the caller holds non-const, so writing through the cast
  // pointer changes c.
  return const_cast<EffectList*>(target_effects(static_cast<const Composition&>(c), kind, id));
}

std::vector<const EffectList*> all_effect_lists(const Composition& c) {
  std::vector<const EffectList*> lists;
  // The order here decides which list wins in cached_effect_name when an effect id appears twice.
  if (auto* e = effects_of(c.video)) lists.push_back(e);
  if (c.layers) {
    for (const auto& l : *c.layers) {
      if (auto* e = effects_of(l.video)) lists.push_back(e);
    }
  }
  if (c.layergroups) {
    for (const auto& g : *c.layergroups) {
      if (auto* e = effects_of(g.video)) lists.push_back(e);
    }
  }
  // A second pass over the layers puts every clip's list after all groups'.
  if (c.layers) {
    for (const auto& l : *c.layers) {
      if (!l.clips) continue;
      for (const auto& clip : *l.clips) {
        if (auto* e = effects_of(clip.video)) lists.push_back(e);
      }
    }
  }
  return lists;
}

std::vector<TargetEffects> all_targets(const Composition& c) {
  std::vector<TargetEffects> targets;
  // The composition is reported with id 0, which target_effects ignores for that kind.
  if (auto* e = effects_of(c.video)) targets.push_back({ControlTargetKind::Composition, 0, e});
  if (c.layers) {
    for (const auto& l : *c.layers) {
      // Layers, groups and clips without an id are skipped, since no target id could address them
      // later.
      if (!l.id) continue;
      if (auto* e = effects_of(l.video)) targets.push_back({ControlTargetKind::Layer, *l.id, e});
    }
  }
  if (c.layergroups) {
    for (const auto& g : *c.layergroups) {
      if (!g.id) continue;
      if (auto* e = effects_of(g.video)) targets.push_back({ControlTargetKind::LayerGroup, *g.id, e});
    }
  }
  if (c.layers) {
    for (const auto& l : *c.layers) {
      if (!l.clips) continue;
      for (const auto& clip : *l.clips) {
        if (!clip.id) continue;
        if (auto* e = effects_of(clip.video)) targets.push_back({ControlTargetKind::Clip, *clip.id, e});
      }
    }
  }
  return targets;
}

std::string layer_group_display_name(const LayerGroup& group, std::size_t position) {
  // A named group goes through number_name with its position; an unnamed one is numbered from 1,
  // so position 0 gives "Group 1".
  if (auto name = name_value(group.name)) return number_name(*name, position);
  return fmt::format("Group {}", position + 1);
}

std::string layer_display_name(const Layer& layer, std::size_t position) {
  if (auto name = name_value(layer.name)) return number_name(*name, position);
  return fmt::format("Layer {}", position + 1);
}

std::optional<std::string> target_display_name(const Composition& c, ControlTargetKind kind, std::int64_t id) {
  switch (kind) {
    case ControlTargetKind::Composition: return std::string("Composition");
    case ControlTargetKind::LayerGroup: {
      auto g = find_layer_group(c, id);
      if (!g) return std::nullopt;
      return layer_group_display_name(*g->item, g->position);
    }
    case ControlTargetKind::Layer: {
      auto l = find_layer(c, id);
      if (!l) return std::nullopt;
      return layer_display_name(*l->item, l->position);
    }
    case ControlTargetKind::Clip: {
      auto clip = find_clip(c, id);
      if (!clip) return std::nullopt;
      auto name = name_value(clip->item->name);
      // Unlike groups and layers, a clip with an empty name also falls back to the numbered form;
      // position 4 gives "Clip 5".
      if (name && !name->empty()) return number_name(*name, clip->position);
      return fmt::format("Clip {}", clip->position + 1);
    }
  }
  return std::nullopt;
}

bool replace_clip_in_layers(std::optional<std::vector<Layer>>& layers, std::int64_t clip_id, const Clip& clip) {
  if (!layers) return false;
  for (auto& layer : *layers) {
    if (!layer.clips) continue;
    for (auto& existing : *layer.clips) {
      if (existing.id && *existing.id == clip_id) {
        existing = clip;
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> parameter_paths_of(const VideoEffect& effect) {
  std::vector<std::string> paths;
  // Paths come in a fixed order: bypassed when present, then mixer, params and effect keys, each
  // in its object's order.
  if (effect.bypassed) paths.emplace_back("bypassed");
  if (effect.mixer) {
    for (const auto& kv : *effect.mixer) paths.push_back("mixer." + std::string(kv.key()));
  }
  if (effect.params) {
    // Params keys carry no prefix, so parameter_id_of sends any path without the mixer or effect
    // prefix to params.
    for (const auto& kv : *effect.params) paths.emplace_back(kv.key());
  }
  if (effect.effect) {
    for (const auto& kv : *effect.effect) paths.push_back("effect." + std::string(kv.key()));
  }
  return paths;
}

std::optional<std::int64_t> json_id(const boost::json::value* parameter) {
  if (parameter == nullptr) return std::nullopt;
  const auto* object = parameter->if_object();
  if (object == nullptr) return std::nullopt;
  const auto* id = object->if_contains("id");
  if (id == nullptr) return std::nullopt;
  if (const auto* i = id->if_int64()) return *i;
  return std::nullopt;  // above the signed maximum (uint64), a fraction or another type
}

std::optional<std::int64_t> parameter_id_of(const VideoEffect& effect, std::string_view path) {
  auto lookup = [](const std::optional<boost::json::object>& map, std::string_view key) -> std::optional<std::int64_t> {
    if (!map) return std::nullopt;
    return json_id(map->if_contains(key));
  };
  // The typed bypassed field carries its own id, read directly rather than through JSON.
  if (path == "bypassed") return effect.bypassed ? effect.bypassed->id : std::nullopt;
  // A prefix test by substr never throws on short paths; "mixer.Opacity" looks up "Opacity" in the
  // mixer object.
  if (path.substr(0, 6) == "mixer.") return lookup(effect.mixer, path.substr(6));
  if (path.substr(0, 7) == "effect.") return lookup(effect.effect, path.substr(7));
  return lookup(effect.params, path);
}

const VideoEffect* find_effect(const EffectList& effects, std::int64_t effect_instance_id) {
  for (const auto& e : effects) {
    // The first effect with the id wins.
    if (e.id && *e.id == effect_instance_id) return &e;
  }
  return nullptr;
}

}  // namespace ovrel
