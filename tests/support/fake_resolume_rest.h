#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/fake_resolume_state.h"

namespace ovrel::testing::fake {

// What the REST side answers with, besides the composition.
struct RestSettings {
  std::string product_body;
  boost::json::value catalogue;
  std::string thumbnail;
  std::optional<std::string> thumbnail_type;
  EffectArrival arrival = EffectArrival::Immediate;
};

struct RestAnswer {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string body;
  bool structural_change = false;                 // a composition push is due
  std::vector<std::int64_t> changed_parameters;   // subscribers are due an update
  std::vector<std::pair<std::int64_t, boost::json::value>> applied_sets;  // the values set, changed or not
  std::optional<PendingEffect> pending;           // an effect that still has to materialise
};

// Answers one REST call on the composition. path: the part after "/api/v1", without the query.
RestAnswer answer_rest(CompositionState& state, const RestSettings& settings, std::string_view method,
                       std::string_view path, std::string_view body);

}  // namespace ovrel::testing::fake
