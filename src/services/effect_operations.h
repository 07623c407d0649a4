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

// The path under "/api/v1" by which Resolume deletes the effect at this offset of a target's list; the
// target is named by its id (the composition has none).
std::string effect_delete_path(ControlTargetKind kind, std::int64_t target_id, std::size_t offset);

enum class RemovalOutcome {
  Removed,
  NotThere,  // a fresh read of the target did not show the effect (or the target): nothing was deleted
};

// Deletes one effect instance from Resolume. Resolume deletes by position, so the target is read over REST
// right before every attempt and the position taken from that read; an effect the read does not show is
// not deleted. Retried while Resolume answers 412. The read also refreshes the target in the cache.
boost::asio::awaitable<Result<RemovalOutcome>> remove_effect(ServiceContext& ctx, ControlTargetKind kind,
                                                             std::int64_t target_id, std::int64_t effect_instance_id);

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
