#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "models/resolume_composition.h"
#include "services/retry.h"

namespace ovrel {

struct ServiceContext;

inline constexpr std::uint32_t kMaxStampedRemovalRounds = 16;

// The path under "/api/v1" by which Resolume deletes this effect: by the target's position and the
// effect's offset, as the cached composition shows them. Only the composition's own layers are searched,
// and only the first group, layer or clip with the id.
std::optional<std::string> resolve_effect_delete_path(const Composition& composition, ControlTargetKind kind,
                                                      std::int64_t target_id, std::int64_t effect_instance_id);

// Deletes one effect instance from Resolume, retrying while Resolume answers 412. Afterwards the cached
// effect list of the target no longer holds a removed effect, so the next position is computed right.
boost::asio::awaitable<Result<void>> remove_effect(ServiceContext& ctx, ControlTargetKind kind, std::int64_t target_id,
                                                   std::int64_t effect_instance_id);

// Sets an effect's display name in Resolume, retrying while Resolume answers 412. The cache learns the
// name with the next composition read.
boost::asio::awaitable<Result<void>> set_display_name(ServiceContext& ctx, std::int64_t effect_instance_id,
                                                      std::string display_name);

// Deletes every copy stamped with this Control's short id from one target, one per round, re-reading the
// composition between rounds.
boost::asio::awaitable<Result<void>> remove_ovrel_effects_on_target(ServiceContext& ctx, std::string control_id,
                                                                    ControlTargetKind kind, std::int64_t target_id);

// Reads the whole composition over REST into the cache (the REST client is held only for the read).
boost::asio::awaitable<Result<void>> refresh_cached_composition(ServiceContext& ctx);

// Reads the whole composition unless the cache already shows some effect list that is not empty.
boost::asio::awaitable<Result<void>> ensure_effect_lists(ServiceContext& ctx);

// One Connection error joining the display texts of the failures with "; ", or success.
Result<void> join_error_messages(const std::vector<Result<void>>& results);

}  // namespace ovrel
