#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "models/control.h"
#include "models/resolume_composition.h"

namespace ovrel {

// Every layer group, layer and clip of one composition by kind and id, found the way find_layer_group,
// find_layer and find_clip find them (first match wins). Built once per pass so that looking up many
// targets costs one walk of the composition. Points into the composition, which must outlive it.
class TargetIndex {
 public:
  struct Entry {
    std::size_t position = 0;  // within the list where it was found
    const LayerGroup* group = nullptr;
    const Layer* layer = nullptr;
    const Clip* clip = nullptr;
  };

  explicit TargetIndex(const Composition& composition);

  // The composition itself is always found.
  bool contains(ControlTargetKind kind, std::int64_t id) const;
  const Entry* find(ControlTargetKind kind, std::int64_t id) const;
  // As target_display_name.
  std::optional<std::string> display_name(ControlTargetKind kind, std::int64_t id) const;
  // True when the target is found and has an effect list (a `video` with `effects`).
  bool has_effect_list(ControlTargetKind kind, std::int64_t id) const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<int, std::int64_t>& k) const noexcept {
      return std::hash<std::int64_t>{}(k.second) * 4u + static_cast<std::size_t>(k.first);
    }
  };

  const Composition& composition_;
  std::unordered_map<std::pair<int, std::int64_t>, Entry, KeyHash> entries_;
};

}  // namespace ovrel
