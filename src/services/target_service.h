#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "models/resolume_effect.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

// The command side of adding a target: puts a copy of the Control's effect on the target in Resolume,
// learns its id, stamps it and hands the target to the state worker. The answer is the updated Control;
// the caller shows an error by its display text.
boost::asio::awaitable<Result<Control>> add_target(std::shared_ptr<ServiceContext> ctx, std::string control_id,
                                                   ControlTargetInput input);

// The effect this add created: among the ids on the target now that were not there before the add, the
// one whose name fits the effect URI. Nothing when none or several remain, so that another client's
// effect, or one of the user's own, is never taken for it.
std::optional<std::int64_t> pick_new_effect_id(const std::vector<std::int64_t>& ids_before,
                                               const std::vector<VideoEffect>* effects_after,
                                               std::string_view effect_uri);

// The ids, in list order, of a list of effects (nullptr: none).
std::vector<std::int64_t> effect_ids(const std::vector<VideoEffect>* effects);

// Reads a layer group, layer or clip back over REST: its video effects, nullopt when it shows no list.
// With `cache_it` the record also replaces its copy in the cache. The composition kind is refused.
boost::asio::awaitable<Result<std::optional<std::vector<VideoEffect>>>> read_target_effects(ServiceContext& ctx,
                                                                                           ControlTargetKind kind,
                                                                                           std::int64_t id,
                                                                                           bool cache_it);

// The state worker's arms for these kinds; each emits its own events.
boost::asio::awaitable<Result<Control>> apply_added_target(ServiceContext& ctx, const mutation::ApplyAddedTarget& m);
boost::asio::awaitable<Result<Control>> remove_target(ServiceContext& ctx, const mutation::RemoveTarget& m);

}  // namespace ovrel
