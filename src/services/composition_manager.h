#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "models/resolume_composition.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;
class TargetIndex;

// One target of the Control list with what the name pass needs.
struct TargetNameRow {
  std::string control_id;
  std::size_t position = 0;
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;
  std::string name;
};

// One target of the Control list with what the status pass needs.
struct TargetStatusRow {
  std::string control_id;
  std::size_t position = 0;
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;
  bool has_effect = false;
  ControlTargetStatus status = ControlTargetStatus::EffectMissing;
};

struct TargetStatusChange {
  std::string control_id;
  std::size_t position = 0;
  ControlTargetStatus status = ControlTargetStatus::EffectMissing;
  friend bool operator==(const TargetStatusChange&, const TargetStatusChange&) = default;
};

std::vector<TargetNameRow> target_name_rows(const std::vector<Control>& controls);
// Strict after a REST read; a broadcast (not strict) leaves a linked target without effect id linked.
std::vector<TargetStatusChange> target_status_changes(const std::vector<TargetStatusRow>& rows,
                                                      const Composition& composition, bool strict);

// True when a tracked (not pending) target found in the composition has no effect list there.
bool snapshot_lacks_effect_lists(const Composition& composition, const std::vector<ControlTarget>& targets);
bool snapshot_lacks_effect_lists(const TargetIndex& index, const std::vector<ControlTarget>& targets);

// Re-links every target to the effect carrying its Control's stamp in the cached composition. Neither
// saves nor emits. True when any status or effect id changed.
boost::asio::awaitable<bool> reconcile_controls(ServiceContext& ctx, bool strict);
// True when any target's name changed (then a save was requested).
boost::asio::awaitable<bool> refresh_target_names(ServiceContext& ctx);
// True when any target's status changed (then a save was requested).
boost::asio::awaitable<bool> refresh_target_statuses(ServiceContext& ctx, bool strict);
// Reads the composition over REST, re-links, re-subscribes when connected, refreshes names and states and
// requests a save; the Control list afterwards.
boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition_and_sync(ServiceContext& ctx);

// The state worker's arms.
boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition(ServiceContext& ctx,
                                                                         const mutation::RefreshComposition& m);
boost::asio::awaitable<Result<Project>> replace_project(ServiceContext& ctx, const mutation::ReplaceProject& m);
boost::asio::awaitable<void> apply_broadcast(ServiceContext& ctx, mutation::ApplyBroadcast& m);
boost::asio::awaitable<void> apply_broadcast_event(ServiceContext& ctx, const mutation::BroadcastEvent& m);

}  // namespace ovrel
