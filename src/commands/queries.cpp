/*
 * Turns Resolume records into the page records used to pick targets and effects. composition_tree
 * walks the cached composition's layers and layer groups, keeping only entries with an id and, for
 * layers, only slots with something loaded. effect_definitions maps the video catalogue to effect
 * URIs. adopt_candidates walks every target's effects and drops those a Control already binds or
 * stamps. The three coroutines read shared state (the composition cache, the controls list, a copy
 * of the REST client), hold each read lock only inside its own block, and pass the results to the
 * JSON writers.
 */
#include "commands/queries.h"

#include <fmt/format.h>

#include "resolume/composition_lookup.h"
#include "resolume/rest.h"
#include "resolume/stamp.h"

namespace ovrel::commands {

namespace {

// A clip is listed only when Resolume says something is loaded in its slot.
std::optional<std::string> loaded_state(const Clip& clip) {
  // A clip with no `connected` parameter, or one with no value, counts as an empty slot.
  if (!clip.connected || !clip.connected->value) return std::nullopt;
  const std::string& value = *clip.connected->value;
  // Both an empty text and "Empty" mean nothing is loaded; any other text is kept as the clip's
  // state.
  if (value.empty() || value == "Empty") return std::nullopt;
  return value;
}

std::vector<CompositionTreeClip> tree_clips(const Layer& layer) {
  std::vector<CompositionTreeClip> clips;
  if (!layer.clips) return clips;
  const std::vector<Clip>& slots = *layer.clips;
  for (std::size_t c = 0; c < slots.size(); ++c) {
    const Clip& clip = slots[c];
    // Skipped slots still advance c, so the index keeps the slot's position: a clip in the third
    // slot is 3 even when the first two slots are skipped.
    if (!clip.id) continue;
    std::optional<std::string> connected = loaded_state(clip);
    if (!connected) continue;
    CompositionTreeClip out;
    out.id = *clip.id;
    if (clip.name && clip.name->value) out.name = number_name(*clip.name->value, c);
    // A missing name, or one that number_name turns into an empty string, falls back to the slot
    // number: slot 0 becomes "Clip 1".
    if (out.name.empty()) out.name = fmt::format("Clip {}", c + 1);
    out.index = static_cast<std::int32_t>(c + 1);
    out.connected = std::move(connected);
    // A thumbnail is copied only when it is not the default one; a missing is_default counts as
    // not default.
    if (clip.thumbnail && !clip.thumbnail->is_default.value_or(false)) {
      out.thumbnail_path = clip.thumbnail->path;
      out.thumbnail_last_update = clip.thumbnail->last_update;
    }
    clips.push_back(std::move(out));
  }
  return clips;
}

}  // namespace

CompositionTreeDto composition_tree(const Composition& composition) {
  CompositionTreeDto tree;
  if (composition.layers) {
    const std::vector<Layer>& layers = *composition.layers;
    tree.layers.reserve(layers.size());
    // p is the layer's position in the full list, including layers skipped for lacking an id, and
    // it feeds the display name.
    for (std::size_t p = 0; p < layers.size(); ++p) {
      const Layer& layer = layers[p];
      if (!layer.id) continue;
      tree.layers.push_back(CompositionTreeLayer{*layer.id, layer_display_name(layer, p), tree_clips(layer)});
    }
  }
  // Groups are listed after all layers, each named by its own position g.
  if (composition.layergroups) {
    const std::vector<LayerGroup>& groups = *composition.layergroups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const LayerGroup& group = groups[g];
      if (!group.id) continue;
      // The tree never lists a group's own layers: the pages show groups as targets only.
      tree.layer_groups.push_back(CompositionTreeGroup{*group.id, layer_group_display_name(group, g), {}});
    }
  }
  return tree;
}

std::vector<EffectDefinitionDto> effect_definitions(const Effects& catalogue) {
  std::vector<EffectDefinitionDto> out;
  // Only video effects are listed; a catalogue without a video list gives an empty list.
  if (!catalogue.video) return out;
  for (const EffectDefinition& effect : *catalogue.video) {
    if (!effect.name) continue;
    out.push_back(EffectDefinitionDto{"effect:///video/" + *effect.name, *effect.name});
  }
  return out;
}

std::vector<AdoptCandidateDto> adopt_candidates(const Composition& composition,
                                                const std::set<std::int64_t>& bound_effect_ids,
                                                const std::set<std::string>& control_prefixes) {
  std::vector<AdoptCandidateDto> out;
  for (const TargetEffects& target : all_targets(composition)) {
    for (const VideoEffect& effect : *target.effects) {
      // An effect needs an id and a bypassed parameter to be adoptable.
      if (!effect.id || !effect.bypassed) continue;
      if (bound_effect_ids.contains(*effect.id)) continue;
      if (effect.display_name) {
        // A display name that parses as a stamp whose short id matches a Control's prefix marks
        // the effect as owned, even when no target holds its id; names that do not parse exclude
        // nothing.
        const std::optional<ParsedStamp> stamp = parse_stamp(*effect.display_name);
        if (stamp && control_prefixes.contains(stamp->short_id)) continue;
      }
      // A missing effect name is reported as "Unknown".
      out.push_back(AdoptCandidateDto{*effect.id, effect.name.value_or("Unknown"), effect.display_name, target.kind,
                                      target.id});
    }
  }
  return out;
}

boost::asio::awaitable<CommandOutcome> get_composition_tree(const CommandState& state) {
  CompositionTreeDto tree;
  {
    // The cache's read lock lasts only for this block; the JSON is written after it is released.
    auto composition = co_await state.services->cache->composition.read();
    // An empty cache is an error here, unlike list_adopt_candidates, which answers an empty list.
    if (!*composition) {
      co_return CommandOutcome::failure(AppError::not_found("No cached composition. Call refresh_composition first."));
    }
    tree = composition_tree(**composition);
  }
  co_return CommandOutcome::result(record_to_json(tree, write_composition_tree));
}

boost::asio::awaitable<CommandOutcome> get_available_effects(const CommandState& state) {
  // The REST call works on its own copy of the client.
  const RestClient client = co_await copy_rest_client(state.rest_client);
  Result<Effects> catalogue = co_await get_effects(client);
  if (!catalogue.ok()) co_return CommandOutcome::failure(catalogue.error());
  co_return CommandOutcome::result(list_to_json(effect_definitions(*catalogue), write_effect_definition_dto));
}

boost::asio::awaitable<CommandOutcome> list_adopt_candidates(const CommandState& state) {
  std::set<std::int64_t> bound_effect_ids;
  std::set<std::string> control_prefixes;
  {
    // The controls lock is released before the composition lock is taken, so the two are never
    // held together.
    auto controls = co_await state.services->controls->read();
    for (const Control& control : *controls) {
      control_prefixes.insert(std::string(short_id(control.id)));
      for (const ControlTarget& target : control.targets) {
        if (target.effect_instance_id) bound_effect_ids.insert(*target.effect_instance_id);
      }
    }
  }
  std::vector<AdoptCandidateDto> candidates;
  {
    auto composition = co_await state.services->cache->composition.read();
    // With no cached composition the answer is an empty list.
    if (*composition) candidates = adopt_candidates(**composition, bound_effect_ids, control_prefixes);
  }
  co_return CommandOutcome::result(list_to_json(candidates, write_adopt_candidate));
}

}  // namespace ovrel::commands
