#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "json/reader.h"
#include "models/resolume_parameter.h"

namespace ovrel {

// One effect instance in a video effect list. mixer, params and effect map a parameter name to
// Resolume's parameter object, in the order Resolume sent them: that order is the order of the effect's
// parameter paths.
struct VideoEffect {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<BooleanParameter> bypassed;
  std::optional<boost::json::object> mixer;
  std::optional<boost::json::object> params;
  std::optional<boost::json::object> effect;

  bool operator==(const VideoEffect&) const = default;
};

struct AudioEffect {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<BooleanParameter> bypassed;
  std::optional<boost::json::object> params;

  bool operator==(const AudioEffect&) const = default;
};

// Optional effect lists read in place; null leaves the list absent, a null element fails.
bool read_video_effects(json::Reader& r, std::optional<std::vector<VideoEffect>>& out);
bool read_audio_effects(json::Reader& r, std::optional<std::vector<AudioEffect>>& out);

}  // namespace ovrel
