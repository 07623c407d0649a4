/*
 * Indexes one composition's layer groups, layers and clips by kind and id, so that repeated target
 * lookups need a single walk. The constructor stores, per key, the item's position in its own list
 * and a pointer to it. try_emplace keeps the first item found for a key, and the walk goes through
 * groups, top-level layers, layers inside groups, then clips of top-level layers only. find,
 * display_name and has_effect_list all resolve through that map, while the Composition kind is
 * answered without it.
 */
#include "resolume/target_index.h"

#include <fmt/format.h>

#include "resolume/composition_lookup.h"
#include "resolume/stamp.h"

namespace ovrel {

namespace {

// The kind becomes an int so that the pair can use the header's KeyHash.
std::pair<int, std::int64_t> make_key(ControlTargetKind kind, std::int64_t id) {
  return {static_cast<int>(kind), id};
}

// True only when the video is present and its effects member tests true.
template <class Track>
bool has_effects(const std::optional<Track>& video) {
  return video && video->effects;
}

}  // namespace

TargetIndex::TargetIndex(const Composition& composition) : composition_(composition) {
  const Composition& c = composition;
  if (c.layergroups) {
    for (std::size_t i = 0; i < c.layergroups->size(); ++i) {
      const auto& g = (*c.layergroups)[i];
      // Items without an id are never indexed.
      if (g.id) entries_.try_emplace(make_key(ControlTargetKind::LayerGroup, *g.id), Entry{i, &g, nullptr, nullptr});
    }
  }
  // Used for top-level layers and for each group's layers; a layer's position is within the list
  // it came from.
  auto add_layers = [&](const std::optional<std::vector<Layer>>& layers) {
    if (!layers) return;
    for (std::size_t i = 0; i < layers->size(); ++i) {
      const auto& l = (*layers)[i];
      if (l.id) entries_.try_emplace(make_key(ControlTargetKind::Layer, *l.id), Entry{i, nullptr, &l, nullptr});
    }
  };
  add_layers(c.layers);
  if (c.layergroups) {
    for (const auto& g : *c.layergroups) add_layers(g.layers);
  }
  // Only clips of top-level layers are indexed; clips in layers of groups are not reached.
  if (c.layers) {
    for (const auto& layer : *c.layers) {
      if (!layer.clips) continue;
      for (std::size_t i = 0; i < layer.clips->size(); ++i) {
        const auto& clip = (*layer.clips)[i];
        if (clip.id) entries_.try_emplace(make_key(ControlTargetKind::Clip, *clip.id), Entry{i, nullptr, nullptr, &clip});
      }
    }
  }
}

const TargetIndex::Entry* TargetIndex::find(ControlTargetKind kind, std::int64_t id) const {
  auto it = entries_.find(make_key(kind, id));
  return it == entries_.end() ? nullptr : &it->second;
}

bool TargetIndex::contains(ControlTargetKind kind, std::int64_t id) const {
  // Composition is found without a lookup, whatever the id.
  return kind == ControlTargetKind::Composition || find(kind, id) != nullptr;
}

std::optional<std::string> TargetIndex::display_name(ControlTargetKind kind, std::int64_t id) const {
  if (kind == ControlTargetKind::Composition) return std::string("Composition");
  const Entry* e = find(kind, id);
  if (e == nullptr) return std::nullopt;
  // Each Entry has one pointer set; groups and layers are checked first, so the clip pointer is
  // read only when both are null.
  if (e->group) return layer_group_display_name(*e->group, e->position);
  if (e->layer) return layer_display_name(*e->layer, e->position);
  const Clip& clip = *e->clip;
  // A named clip goes through number_name with its position; an unnamed or empty-named one gets a
  // 1-based number, so position 2 gives "Clip 3".
  if (clip.name && clip.name->value && !clip.name->value->empty()) return number_name(*clip.name->value, e->position);
  return fmt::format("Clip {}", e->position + 1);
}

bool TargetIndex::has_effect_list(ControlTargetKind kind, std::int64_t id) const {
  // The composition's own video decides for the Composition kind.
  if (kind == ControlTargetKind::Composition) return has_effects(composition_.video);
  const Entry* e = find(kind, id);
  if (e == nullptr) return false;
  if (e->group) return has_effects(e->group->video);
  if (e->layer) return has_effects(e->layer->video);
  return has_effects(e->clip->video);
}

}  // namespace ovrel
