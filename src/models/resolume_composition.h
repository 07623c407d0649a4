#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/app_error.h"
#include "json/reader.h"
#include "models/resolume_effect.h"
#include "models/resolume_parameter.h"

namespace ovrel {

struct ClipThumbnail {
  std::optional<std::string> last_update;
  std::optional<bool> is_default;
  std::optional<std::string> path;

  bool operator==(const ClipThumbnail&) const = default;
};

// The video track of the composition, a layer group or a layer.
struct VideoTrack {
  std::optional<RangeParameter> width;
  std::optional<RangeParameter> height;
  std::optional<RangeParameter> opacity;
  std::optional<boost::json::object> mixer;
  std::optional<std::vector<VideoEffect>> effects;

  bool operator==(const VideoTrack&) const = default;
};

struct AudioTrack {
  std::optional<RangeParameter> volume;
  std::optional<RangeParameter> pan;
  std::optional<std::vector<AudioEffect>> effects;

  bool operator==(const AudioTrack&) const = default;
};

// The video track of a clip.
struct ClipVideoTrack {
  std::optional<std::vector<VideoEffect>> effects;

  bool operator==(const ClipVideoTrack&) const = default;
};

struct Clip {
  std::optional<std::int64_t> id;
  std::optional<StringParameter> name;
  std::optional<ChoiceParameter> connected;
  std::optional<ClipVideoTrack> video;
  std::optional<boost::json::value> audio;
  std::optional<ClipThumbnail> thumbnail;

  bool operator==(const Clip&) const = default;
};

struct Layer {
  std::optional<std::int64_t> id;
  std::optional<StringParameter> name;
  std::optional<BooleanParameter> bypassed;
  std::optional<BooleanParameter> solo;
  std::optional<RangeParameter> master;
  std::optional<boost::json::object> dashboard;
  std::optional<AudioTrack> audio;
  std::optional<VideoTrack> video;
  std::optional<std::vector<Clip>> clips;

  bool operator==(const Layer&) const = default;
};

struct LayerGroup {
  std::optional<std::int64_t> id;
  std::optional<StringParameter> name;
  std::optional<BooleanParameter> bypassed;
  std::optional<BooleanParameter> solo;
  std::optional<RangeParameter> master;
  std::optional<boost::json::object> dashboard;
  std::optional<AudioTrack> audio;
  std::optional<VideoTrack> video;
  std::optional<std::vector<Layer>> layers;

  bool operator==(const LayerGroup&) const = default;
};

struct Composition {
  std::optional<StringParameter> name;
  std::optional<BooleanParameter> bypassed;
  std::optional<RangeParameter> master;
  std::optional<RangeParameter> speed;
  std::optional<boost::json::object> dashboard;
  std::optional<AudioTrack> audio;
  std::optional<VideoTrack> video;
  std::optional<std::vector<Layer>> layers;
  std::optional<std::vector<LayerGroup>> layergroups;

  bool operator==(const Composition&) const = default;
};

// Whole documents. The _bytes forms take a REST response body as it came off the wire; the others take
// the text of a WebSocket message. Both refuse a string that is not valid UTF-8 and give the same record
// for the same text; a failure is a Serialization error and no record.
Result<Composition> read_composition(std::string_view text);
Result<Composition> read_composition_bytes(std::string_view body);
Result<LayerGroup> read_layer_group_bytes(std::string_view body);
Result<Layer> read_layer_bytes(std::string_view body);
Result<Clip> read_clip_bytes(std::string_view body);

// One record that must be present (null fails), as part of a larger read.
bool read_composition_record(json::Reader& r, Composition& out);
bool read_layer_group_record(json::Reader& r, LayerGroup& out);
bool read_layer_record(json::Reader& r, Layer& out);
bool read_clip_record(json::Reader& r, Clip& out);

}  // namespace ovrel
