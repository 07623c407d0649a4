#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/resolume_composition.h"
#include "resolume/composition_lookup.h"
#include "runtime/async_rw_lock.h"
#include <atomic>

namespace ovrel {

// The last composition read from Resolume, whole or patched for one group, layer or clip. Each operation
// takes the lock for its own work only; callers that need several lookups on one consistent composition
// take `composition` themselves and use the functions of composition_lookup.h.
class CompositionCache {
 public:
  runtime::AsyncRwLock<std::optional<Composition>> composition;

  boost::asio::awaitable<void> replace_composition(Composition c);
  boost::asio::awaitable<void> update_cached_layer_group(LayerGroup group);
  // The composition's own layers only; a layer that lies only inside a group changes nothing.
  boost::asio::awaitable<void> update_cached_layer(Layer layer);
  // The composition's layers first, then each group's layers.
  boost::asio::awaitable<void> update_cached_clip(Clip clip);

  boost::asio::awaitable<std::optional<std::string>> cached_effect_name(std::int64_t effect_instance_id);
  boost::asio::awaitable<std::vector<std::string>> effect_parameter_paths(ControlTargetKind kind, std::int64_t target_id,
                                                                         std::int64_t effect_instance_id);
  boost::asio::awaitable<std::optional<std::int64_t>> cached_parameter_id(ControlTargetKind kind, std::int64_t target_id,
                                                                          std::int64_t effect_instance_id,
                                                                          std::string path);
  // Ids, in list order, of the effects on the target whose display name carries this short id.
  boost::asio::awaitable<std::vector<std::int64_t>> stamped_effects_on_target(ControlTargetKind kind,
                                                                              std::int64_t target_id,
                                                                              std::string short_id);

  // Counts whole replacements (nothing needs to wait for one).
  std::uint64_t replacements() const { return replacements_.load(); }

 private:
  std::atomic<std::uint64_t> replacements_{0};
};

}  // namespace ovrel
