/*
 * Reads a Resolume composition tree from JSON into the optional-field records of
 * resolume_composition.h: the composition itself, its layer groups, layers, clips, tracks and
 * thumbnails. Each record reader pairs a RecordShape, whose Field order gives the indices its
 * switch handles, with the resolume_fields readers and the parameter and effect readers. Nesting
 * follows the data. A composition reads layers and layer groups, a group reads layers, a layer
 * reads clips, and each level reads its own audio and video tracks. The public document readers
 * run a record reader through parse_json, so any text after the document fails.
 */
#include "models/resolume_composition.h"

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

// Every field in these shapes is Nullable, to match the std::optional members they fill.
constexpr Field kThumbnailFields[] = {{"last_update", kOptional}, {"is_default", kOptional}, {"path", kOptional}};
constexpr RecordShape kThumbnailShape{"struct ClipThumbnail", "struct ClipThumbnail with 3 elements",
                                      kThumbnailFields};

constexpr Field kVideoTrackFields[] = {
    {"width", kOptional}, {"height", kOptional}, {"opacity", kOptional}, {"mixer", kOptional}, {"effects", kOptional},
};
constexpr RecordShape kVideoTrackShape{"struct VideoTrack", "struct VideoTrack with 5 elements", kVideoTrackFields};

constexpr Field kAudioTrackFields[] = {{"volume", kOptional}, {"pan", kOptional}, {"effects", kOptional}};
constexpr RecordShape kAudioTrackShape{"struct AudioTrack", "struct AudioTrack with 3 elements", kAudioTrackFields};

constexpr Field kClipVideoTrackFields[] = {{"effects", kOptional}};
constexpr RecordShape kClipVideoTrackShape{"struct ClipVideoTrack", "struct ClipVideoTrack with 1 element",
                                           kClipVideoTrackFields};

constexpr Field kClipFields[] = {
    {"id", kOptional},    {"name", kOptional},  {"connected", kOptional},
    {"video", kOptional}, {"audio", kOptional}, {"thumbnail", kOptional},
};
constexpr RecordShape kClipShape{"struct Clip", "struct Clip with 6 elements", kClipFields};

// Layer and LayerGroup list their first eight fields in the same order, so their switches agree on
// indices 0 to 7. Only index 8 differs: clips for a layer, layers for a group.
constexpr Field kLayerFields[] = {
    {"id", kOptional},        {"name", kOptional},  {"bypassed", kOptional},
    {"solo", kOptional},      {"master", kOptional}, {"dashboard", kOptional},
    {"audio", kOptional},     {"video", kOptional}, {"clips", kOptional},
};
constexpr RecordShape kLayerShape{"struct Layer", "struct Layer with 9 elements", kLayerFields};

constexpr Field kLayerGroupFields[] = {
    {"id", kOptional},        {"name", kOptional},  {"bypassed", kOptional},
    {"solo", kOptional},      {"master", kOptional}, {"dashboard", kOptional},
    {"audio", kOptional},     {"video", kOptional}, {"layers", kOptional},
};
constexpr RecordShape kLayerGroupShape{"struct LayerGroup", "struct LayerGroup with 9 elements", kLayerGroupFields};

// Composition has no id field, so its indices are shifted against Layer's. Here name is 0, not 1,
// and the last two indices are layers and layergroups.
constexpr Field kCompositionFields[] = {
    {"name", kOptional},  {"bypassed", kOptional}, {"master", kOptional},
    {"speed", kOptional}, {"dashboard", kOptional}, {"audio", kOptional},
    {"video", kOptional}, {"layers", kOptional},   {"layergroups", kOptional},
};
constexpr RecordShape kCompositionShape{"struct Composition", "struct Composition with 9 elements",
                                        kCompositionFields};

bool read_thumbnail_record(Reader& r, ClipThumbnail& t) {
  return json::read_record(r, kThumbnailShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_text(r, t.last_update);
      case 1: return f::read_bool(r, t.is_default);
      default: return f::read_text(r, t.path);
    }
  });
}

// width, height and opacity are read as RangeParameter records, while mixer is kept as a raw JSON
// object.
bool read_video_track_record(Reader& r, VideoTrack& t) {
  return json::read_record(r, kVideoTrackShape, [&](std::size_t i) {
    switch (i) {
      case 0: return read_range_parameter(r, t.width);
      case 1: return read_range_parameter(r, t.height);
      case 2: return read_range_parameter(r, t.opacity);
      case 3: return f::read_object(r, t.mixer);
      default: return read_video_effects(r, t.effects);
    }
  });
}

bool read_audio_track_record(Reader& r, AudioTrack& t) {
  return json::read_record(r, kAudioTrackShape, [&](std::size_t i) {
    switch (i) {
      case 0: return read_range_parameter(r, t.volume);
      case 1: return read_range_parameter(r, t.pan);
      default: return read_audio_effects(r, t.effects);
    }
  });
}

bool read_clip_video_track_record(Reader& r, ClipVideoTrack& t) {
  // There is only one field, effects, so the index is not checked.
  return json::read_record(r, kClipVideoTrackShape, [&](std::size_t) { return read_video_effects(r, t.effects); });
}

// read_optional consumes a null and leaves the track empty before the record reader is reached, so
// a null track is accepted while its fields stay strict.
bool read_video_track(Reader& r, std::optional<VideoTrack>& out) {
  return f::read_optional(r, out, read_video_track_record);
}

bool read_audio_track(Reader& r, std::optional<AudioTrack>& out) {
  return f::read_optional(r, out, read_audio_track_record);
}

// Takes a plain function pointer so that T is deduced from the record reader, and each public
// reader only has to name its function.
template <class T>
Result<T> read_document(std::string_view text, bool (*read)(Reader&, T&)) {
  return parse_json<T>(text, read);
}

}  // namespace

bool read_clip_record(Reader& r, Clip& c) {
  return json::read_record(r, kClipShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, c.id);
      case 1: return read_string_parameter(r, c.name);
      case 2: return read_choice_parameter(r, c.connected);
      // A clip's video is a ClipVideoTrack, which holds only effects, not the five-field
      // VideoTrack used by layers and groups.
      case 3: return f::read_optional(r, c.video, read_clip_video_track_record);
      // Clip audio is kept as any JSON value and is not read as an AudioTrack.
      case 4: return f::read_value(r, c.audio);
      default: return f::read_optional(r, c.thumbnail, read_thumbnail_record);
    }
  });
}

bool read_layer_record(Reader& r, Layer& l) {
  return json::read_record(r, kLayerShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, l.id);
      case 1: return read_string_parameter(r, l.name);
      case 2: return read_boolean_parameter(r, l.bypassed);
      case 3: return read_boolean_parameter(r, l.solo);
      case 4: return read_range_parameter(r, l.master);
      case 5: return f::read_object(r, l.dashboard);
      case 6: return read_audio_track(r, l.audio);
      case 7: return read_video_track(r, l.video);
      // Each clip goes through read_clip_record inside read_list, so a null list leaves clips
      // empty.
      default: return f::read_list(r, l.clips, read_clip_record);
    }
  });
}

bool read_layer_group_record(Reader& r, LayerGroup& g) {
  return json::read_record(r, kLayerGroupShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, g.id);
      case 1: return read_string_parameter(r, g.name);
      case 2: return read_boolean_parameter(r, g.bypassed);
      case 3: return read_boolean_parameter(r, g.solo);
      case 4: return read_range_parameter(r, g.master);
      case 5: return f::read_object(r, g.dashboard);
      case 6: return read_audio_track(r, g.audio);
      case 7: return read_video_track(r, g.video);
      // Each layer of the group goes through read_layer_record, the same reader used for the
      // composition's own layers.
      default: return f::read_list(r, g.layers, read_layer_record);
    }
  });
}

bool read_composition_record(Reader& r, Composition& c) {
  return json::read_record(r, kCompositionShape, [&](std::size_t i) {
    switch (i) {
      case 0: return read_string_parameter(r, c.name);
      case 1: return read_boolean_parameter(r, c.bypassed);
      case 2: return read_range_parameter(r, c.master);
      case 3: return read_range_parameter(r, c.speed);
      case 4: return f::read_object(r, c.dashboard);
      case 5: return read_audio_track(r, c.audio);
      case 6: return read_video_track(r, c.video);
      case 7: return f::read_list(r, c.layers, read_layer_record);
      // Index 8 is layergroups, and each group carries its own layers list.
      default: return f::read_list(r, c.layergroups, read_layer_group_record);
    }
  });
}

// The reader checks UTF-8 in every string, so raw bodies and message texts go through the same path.
Result<Composition> read_composition(std::string_view text) { return read_document(text, read_composition_record); }
Result<Composition> read_composition_bytes(std::string_view body) {
  return read_document(body, read_composition_record);
}
// Each _bytes reader parses a whole document whose top level is the named record. A body holding a
// single layer group, layer or clip therefore goes through the same record reader used when that
// record is nested.
Result<LayerGroup> read_layer_group_bytes(std::string_view body) {
  return read_document(body, read_layer_group_record);
}
Result<Layer> read_layer_bytes(std::string_view body) { return read_document(body, read_layer_record); }
Result<Clip> read_clip_bytes(std::string_view body) { return read_document(body, read_clip_record); }

}  // namespace ovrel
