#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

inline constexpr std::uint32_t kMaxRemovals = 500;

// One target whose effect the removal looks for: by its known effect id, or by its Control's stamp.
struct KnownRemoval {
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;
  std::int64_t effect_instance_id = 0;
};
struct StampedRemoval {
  std::string prefix;
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;
};
using RemovalWorkItem = std::variant<KnownRemoval, StampedRemoval>;

// Controls in list order, targets in each Control's order.
std::vector<RemovalWorkItem> removal_work_items(const std::vector<Control>& controls);

// Unlinks every target, then takes every effect of the Controls out of Resolume, one per composition
// read, at most kMaxRemovals; the number removed.
boost::asio::awaitable<Result<std::uint32_t>> remove_all_ovrel_effects(ServiceContext& ctx,
                                                                       const mutation::RemoveAllOvrelEffects& m);

}  // namespace ovrel
