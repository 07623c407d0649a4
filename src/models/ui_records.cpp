/*
 * Serialises the user-interface records as JSON objects through a json::Writer. Each function
 * opens an object, writes its fields key by key in a fixed order, and closes it. The composition
 * tree writers nest: the tree calls the group and layer writers, each group calls the layer
 * writer, and each layer calls the clip writer, so one call on the root emits the whole hierarchy.
 * Optional fields still get their key written first and are then handed to w.nullable.
 */
#include "models/ui_records.h"

namespace ovrel {

void write_create_control_result(json::Writer& w, const CreateControlResult& r) {
  w.begin_object();
  w.key("control");
  write_control(w, r.control);
  w.key("parameter_metadata");
  write_parameter_metadata_list(w, r.parameter_metadata);
  w.end_object();
}

void write_adopt_candidate(json::Writer& w, const AdoptCandidateDto& c) {
  w.begin_object();
  w.key("effect_instance_id");
  w.i64(c.effect_instance_id);
  w.key("effect_name");
  w.string(c.effect_name);
  w.key("display_name");
  w.nullable(c.display_name);
  // No w.key call comes before this field: the key name goes to the helper, which writes the key
  // and its value together.
  serialize_control_target_kind_entry(w, "target_kind", c.target_kind);
  w.key("target_resolume_id");
  w.i64(c.target_resolume_id);
  w.end_object();
}

void write_effect_definition_dto(json::Writer& w, const EffectDefinitionDto& d) {
  w.begin_object();
  w.key("uri");
  w.string(d.uri);
  w.key("name");
  w.string(d.name);
  w.end_object();
}

void write_composition_tree_clip(json::Writer& w, const CompositionTreeClip& c) {
  w.begin_object();
  w.key("id");
  w.i64(c.id);
  w.key("name");
  w.string(c.name);
  w.key("index");
  // index is a 32-bit field widened to i64, so its value is unchanged; column 3 is written as 3.
  w.i64(c.index);
  w.key("connected");
  w.nullable(c.connected);
  w.key("thumbnail_path");
  w.nullable(c.thumbnail_path);
  w.key("thumbnail_last_update");
  w.nullable(c.thumbnail_last_update);
  w.end_object();
}

void write_composition_tree_layer(json::Writer& w, const CompositionTreeLayer& l) {
  w.begin_object();
  w.key("id");
  w.i64(l.id);
  w.key("name");
  w.string(l.name);
  w.key("clips");
  w.begin_array();
  for (const auto& c : l.clips) write_composition_tree_clip(w, c);
  w.end_array();
  w.end_object();
}

void write_composition_tree_group(json::Writer& w, const CompositionTreeGroup& g) {
  w.begin_object();
  w.key("id");
  w.i64(g.id);
  w.key("name");
  w.string(g.name);
  w.key("layers");
  w.begin_array();
  for (const auto& l : g.layers) write_composition_tree_layer(w, l);
  w.end_array();
  w.end_object();
}

void write_composition_tree(json::Writer& w, const CompositionTreeDto& t) {
  w.begin_object();
  w.key("name");
  w.string(t.name);
  // Ungrouped layers and the groups are written as two separate arrays, in the order the caller
  // filled them. Nothing here checks that a layer does not appear in both.
  w.key("layers");
  w.begin_array();
  for (const auto& l : t.layers) write_composition_tree_layer(w, l);
  w.end_array();
  w.key("layer_groups");
  w.begin_array();
  for (const auto& g : t.layer_groups) write_composition_tree_group(w, g);
  w.end_array();
  w.end_object();
}

}  // namespace ovrel
