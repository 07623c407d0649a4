#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/control.h"
#include "models/resolume_effect.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

struct ConfirmationStep {
  std::chrono::nanoseconds delay;
  bool final_attempt;
};

// When a just-added effect is checked: at once, and once more half a second later, which decides.
inline constexpr std::array<ConfirmationStep, 2> confirmation_schedule{{
    {std::chrono::nanoseconds(0), false},
    {std::chrono::milliseconds(500), true},
}};

enum class PendingEffectState {
  Materialised,    // in the list, with an id on its `bypassed` parameter
  Unmaterialised,  // in the list, its parameters not ready yet
  Absent,
};

// `effects` is the target's video effect list, nullptr when it shows none.
PendingEffectState pending_effect_state(const std::vector<VideoEffect>* effects, std::int64_t effect_instance_id);

// Queues ConfirmPendingTarget for each step of the schedule; ends early when the queue is closed.
boost::asio::awaitable<void> pending_add_confirmation(MutationSender tx, std::string control_id,
                                                      std::int64_t resolume_id, std::int64_t effect_instance_id,
                                                      std::uint64_t token, ControlTargetKind kind);

// The state worker's arm: links the target once Resolume shows its effect, or after the final attempt
// takes the effect and the target away again.
boost::asio::awaitable<void> confirm_pending_target(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m);

}  // namespace ovrel
