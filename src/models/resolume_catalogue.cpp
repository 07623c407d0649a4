/*
 * Reads Resolume's effect catalogue into Effects, EffectDefinition and EffectPreset records and
 * writes those records back as JSON. Each record reader gives json::read_record a shape, and the
 * shape's Field order fixes the index that its callback switches on. Every field is Nullable, so a
 * null leaves its optional empty. read_effect_definitions takes the video list out of a full
 * parse, and the writers emit every key, with null for an absent value.
 */
#include "models/resolume_catalogue.h"

#include "json/record.h"
#include "models/parse.h"
#include "models/resolume_fields.h"

namespace ovrel {

namespace {

using json::Field;
using json::Reader;
using json::RecordShape;
using resolume_fields::kOptional;
namespace f = resolume_fields;

constexpr Field kPresetFields[] = {{"id", kOptional}, {"name", kOptional}};
constexpr RecordShape kPresetShape{"struct EffectPreset", "struct EffectPreset with 2 elements", kPresetFields};

constexpr Field kDefinitionFields[] = {{"idstring", kOptional}, {"name", kOptional}, {"presets", kOptional}};
constexpr RecordShape kDefinitionShape{"struct EffectDefinition", "struct EffectDefinition with 3 elements",
                                       kDefinitionFields};

constexpr Field kEffectsFields[] = {{"video", kOptional}};
constexpr RecordShape kEffectsShape{"struct Effects", "struct Effects with 1 element", kEffectsFields};

bool read_preset_record(Reader& r, EffectPreset& p) {
  return json::read_record(r, kPresetShape, [&](std::size_t i) {
    // There are only two fields, so index 0 is id and any other index is name.
    return i == 0 ? f::read_i64(r, p.id) : f::read_text(r, p.name);
  });
}

// Index 2 is presets, a list where each element goes through read_preset_record.
bool read_definition_record(Reader& r, EffectDefinition& d) {
  return json::read_record(r, kDefinitionShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_text(r, d.idstring);
      case 1: return f::read_text(r, d.name);
      default: return f::read_list(r, d.presets, read_preset_record);
    }
  });
}

bool read_effects_record(Reader& r, Effects& e) {
  // The single field is video, so the index is ignored.
  return json::read_record(r, kEffectsShape, [&](std::size_t) { return f::read_list(r, e.video, read_definition_record); });
}


}  // namespace

Result<Effects> read_effects_bytes(std::string_view body) { return parse_json<Effects>(body, read_effects_record); }

Result<std::vector<EffectDefinition>> read_effect_definitions(std::string_view body) {
  Result<Effects> effects = read_effects_bytes(body);
  // A parse failure passes its error on unchanged, and no list is built.
  if (!effects) return std::move(effects).error();
  // An absent or null video both give an empty vector here, so a caller cannot tell them apart
  // from [].
  return std::move(effects->video).value_or(std::vector<EffectDefinition>{});
}

void write_effect_definition(json::Writer& w, const EffectDefinition& d) {
  w.begin_object();
  w.key("idstring");
  w.nullable(d.idstring);
  w.key("name");
  w.nullable(d.name);
  w.key("presets");
  // An absent list is written as null and an empty one as []. Reading back through read_list
  // restores the same two states.
  if (d.presets) {
    w.begin_array();
    for (const EffectPreset& p : *d.presets) {
      w.begin_object();
      w.key("id");
      w.nullable(p.id);
      w.key("name");
      w.nullable(p.name);
      w.end_object();
    }
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

void write_effects(json::Writer& w, const Effects& effects) {
  w.begin_object();
  w.key("video");
  if (effects.video) {
    w.begin_array();
    // Definitions are written in vector order, so the catalogue keeps the order in which it was
    // read.
    for (const EffectDefinition& d : *effects.video) write_effect_definition(w, d);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
}

std::string effects_to_json(const Effects& effects) {
  json::Writer w;
  write_effects(w, effects);
  return w.take();
}

}  // namespace ovrel
