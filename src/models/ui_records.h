/*
 * Declares plain records for the user interface and the writers that turn them into JSON. It also
 * provides two templates that wrap any such writer into a standalone string. A caller fills a
 * record and passes it with its writer to record_to_json, or passes a vector with the element
 * writer to list_to_json. Each template builds a fresh json::Writer, runs the writer and returns
 * w.take().
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "models/control.h"
#include "models/parameter_metadata.h"

namespace ovrel {

// Records shaped for the user interface: written compactly, never read back.

struct CreateControlResult {
  Control control;
  std::vector<ParameterMetadata> parameter_metadata;
};

struct AdoptCandidateDto {
  std::int64_t effect_instance_id = 0;
  std::string effect_name;
  std::optional<std::string> display_name;
  // A candidate built without a kind is written as a layer target.
  ControlTargetKind target_kind = ControlTargetKind::Layer;
  std::int64_t target_resolume_id = 0;
};

struct EffectDefinitionDto {
  std::string uri;
  std::string name;
};

struct CompositionTreeClip {
  std::int64_t id = 0;
  std::string name;
  std::int32_t index = 0;  // 1-based column number
  std::optional<std::string> connected;
  std::optional<std::string> thumbnail_path;
  std::optional<std::string> thumbnail_last_update;
};

struct CompositionTreeLayer {
  std::int64_t id = 0;
  std::string name;
  std::vector<CompositionTreeClip> clips;
};

struct CompositionTreeGroup {
  std::int64_t id = 0;
  std::string name;
  std::vector<CompositionTreeLayer> layers;
};

struct CompositionTreeDto {
  // A tree built without a name is written with this default name.
  std::string name = "Composition";
  std::vector<CompositionTreeLayer> layers;
  std::vector<CompositionTreeGroup> layer_groups;
};

void write_create_control_result(json::Writer& w, const CreateControlResult& r);
void write_adopt_candidate(json::Writer& w, const AdoptCandidateDto& c);
void write_effect_definition_dto(json::Writer& w, const EffectDefinitionDto& d);
void write_composition_tree_clip(json::Writer& w, const CompositionTreeClip& c);
void write_composition_tree_layer(json::Writer& w, const CompositionTreeLayer& l);
void write_composition_tree_group(json::Writer& w, const CompositionTreeGroup& g);
void write_composition_tree(json::Writer& w, const CompositionTreeDto& t);

template <class T, class WriteFn>
std::string list_to_json(const std::vector<T>& items, WriteFn&& write) {
  json::Writer w;
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
  return w.take();
}

template <class T, class WriteFn>
std::string record_to_json(const T& item, WriteFn&& write) {
  json::Writer w;
  write(w, item);
  return w.take();
}

}  // namespace ovrel
