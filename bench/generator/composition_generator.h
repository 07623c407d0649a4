#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

namespace ovrel::generator {

// The size and content of a generated composition. Layers are spread over the groups in contiguous runs;
// with no groups every layer is ungrouped.
struct CompositionShape {
  int layers = 18;
  int groups = 3;
  int columns = 14;
  // Effects after the Transform that every layer and every filled clip carries.
  int effects_per_layer = 1;
  int effects_per_clip = 1;
  // Share of clip slots that hold a clip; the others are sent as empty slots.
  double filled_ratio = 0.12;
  std::uint64_t seed = 1;
};

// A composition shaped like Resolume's: every leaf a parameter object, 13-digit ids, grouped layers both
// at the top and inside their group, empty slots sent in full. The same shape and seed give the same
// composition.
boost::json::value generate_composition_value(const CompositionShape& shape);

// The same as compact JSON text, as Resolume sends it.
std::string generate_composition(const CompositionShape& shape);

// A shape whose text comes out near the given number of bytes (within a few percent), keeping the
// proportions of a real show: about six layers per group and fourteen columns per eighteen layers.
CompositionShape shape_for_size(std::size_t bytes, std::uint64_t seed = 1);

}  // namespace ovrel::generator
