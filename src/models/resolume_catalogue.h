#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/writer.h"

namespace ovrel {

struct EffectPreset {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;

  bool operator==(const EffectPreset&) const = default;
};

// One effect that Resolume offers.
struct EffectDefinition {
  std::optional<std::string> idstring;
  std::optional<std::string> name;
  std::optional<std::vector<EffectPreset>> presets;

  bool operator==(const EffectDefinition&) const = default;
};

// The whole answer for Resolume's effect catalogue.
struct Effects {
  std::optional<std::vector<EffectDefinition>> video;

  bool operator==(const Effects&) const = default;
};

Result<Effects> read_effects_bytes(std::string_view body);
// The catalogue's video effects in Resolume's order; an absent list is empty.
Result<std::vector<EffectDefinition>> read_effect_definitions(std::string_view body);

// The catalogue as Resolume serves it: {"video":[...]}, every key written, absent values as null.
void write_effects(json::Writer& w, const Effects& effects);
void write_effect_definition(json::Writer& w, const EffectDefinition& definition);
std::string effects_to_json(const Effects& effects);

}  // namespace ovrel
