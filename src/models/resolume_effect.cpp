/*
 * Reads Resolume's video and audio effect lists into VideoEffect and AudioEffect records. Each
 * list element goes through a record reader whose RecordShape lists the fields in the order its
 * switch uses. read_list from resolume_fields wraps that reader, so a null list leaves the
 * optional empty.
 */
#include "models/resolume_effect.h"

#include "json/record.h"
#include "models/resolume_fields.h"

namespace ovrel {

namespace {

using json::Field;
using json::Reader;
using json::RecordShape;
using resolume_fields::kOptional;
namespace f = resolume_fields;

// Index 6, the last entry (effect), is handled by the default case, so a new field needs its own
// case ahead of it and an entry in the same position here.
constexpr Field kVideoEffectFields[] = {
    {"id", kOptional},    {"name", kOptional},   {"display_name", kOptional}, {"bypassed", kOptional},
    {"mixer", kOptional}, {"params", kOptional}, {"effect", kOptional},
};
constexpr RecordShape kVideoEffectShape{"struct VideoEffect", "struct VideoEffect with 7 elements",
                                        kVideoEffectFields};

// Audio effects have no display_name, mixer or effect, so their indices differ from the video
// table: bypassed is 2 here, not 3, and params is 3, not 5.
constexpr Field kAudioEffectFields[] = {
    {"id", kOptional}, {"name", kOptional}, {"bypassed", kOptional}, {"params", kOptional},
};
constexpr RecordShape kAudioEffectShape{"struct AudioEffect", "struct AudioEffect with 4 elements",
                                        kAudioEffectFields};

bool read_video_effect_record(Reader& r, VideoEffect& e) {
  return json::read_record(r, kVideoEffectShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, e.id);
      case 1: return f::read_text(r, e.name);
      case 2: return f::read_text(r, e.display_name);
      // bypassed is read as a BooleanParameter record, not a plain bool.
      case 3: return read_boolean_parameter(r, e.bypassed);
      case 4: return f::read_object(r, e.mixer);
      case 5: return f::read_object(r, e.params);
      default: return f::read_object(r, e.effect);
    }
  });
}

bool read_audio_effect_record(Reader& r, AudioEffect& e) {
  return json::read_record(r, kAudioEffectShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, e.id);
      case 1: return f::read_text(r, e.name);
      case 2: return read_boolean_parameter(r, e.bypassed);
      // params is kept whole as a JSON object, as in the video reader.
      default: return f::read_object(r, e.params);
    }
  });
}

}  // namespace

// The same list rule holds for both readers: each element is read with its record reader, in array
// order.
bool read_video_effects(Reader& r, std::optional<std::vector<VideoEffect>>& out) {
  return f::read_list(r, out, read_video_effect_record);
}

bool read_audio_effects(Reader& r, std::optional<std::vector<AudioEffect>>& out) {
  return f::read_list(r, out, read_audio_effect_record);
}

}  // namespace ovrel
