#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_error.h"
#include "models/control.h"
#include "models/parameter_metadata.h"
#include "models/project.h"
#include "models/resolume_composition.h"
#include "models/ui_records.h"
#include "resolume/broadcast_monitor_event.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"

namespace ovrel {

// The state worker's messages, one struct per kind. A kind with a `reply` is answered exactly once, at
// the end of its arm; a requester that stopped waiting does not stop the change.
namespace mutation {

// Empty when nobody asked for an answer.
template <class T>
using Reply = std::optional<runtime::OneshotSender<Result<T>>>;

struct CreateControl {
  std::optional<std::size_t> insert_index;
  std::string name;
  std::string effect_uri;
  Reply<CreateControlResult> reply;
};

struct DeleteControl {
  std::string control_id;
  Reply<void> reply;
};

struct RenameControl {
  std::string control_id;
  std::string new_name;
  Reply<Control> reply;
};

struct ResetControl {
  std::string control_id;
  Reply<Control> reply;
};

struct ReorderControl {
  std::string control_id;
  std::size_t new_index = 0;
  Reply<void> reply;
};

struct ApplyAddedTarget {
  ControlTarget target;
  std::string control_id;
  Reply<Control> reply;
};

struct RemoveTarget {
  std::string control_id;
  std::int64_t resolume_id = 0;
  Reply<Control> reply;
};

struct Adopt {
  AdoptInput input;
  Reply<Control> reply;
};

struct Release {
  std::string control_id;
  Reply<void> reply;
};

struct RefreshComposition {
  bool recovery = false;
  std::uint64_t session_gen = 0;
  Reply<std::vector<Control>> reply;
};

struct RemoveAllOvrelEffects {
  Reply<std::uint32_t> reply;
};

struct ReplaceProject {
  // The project's name travels with its Controls: both change in one step.
  std::string project_name;
  std::vector<Control> controls;
  ParameterTemplates parameter_templates;
  // The outgoing project as it was at the swap, edits made after its last save included.
  Reply<Project> reply;
};

struct ConfirmPendingTarget {
  std::string control_id;
  std::int64_t resolume_id = 0;
  std::int64_t effect_instance_id = 0;
  std::uint64_t token = 0;
  bool final_attempt = false;
  ControlTargetKind kind = ControlTargetKind::Layer;
};

struct ApplyBroadcast {
  std::optional<std::uint64_t> broadcast_id;
  // Boxed: a composition is large and the queue moves messages around.
  std::unique_ptr<Composition> composition;
  std::uint64_t session_gen = 0;
};

struct BroadcastEvent {
  BroadcastMonitorEvent event;
  std::uint64_t session_gen = 0;
};

}  // namespace mutation

// One message of the state worker's queue; the alternatives are in the order of their kind numbers.
struct StateMutation {
  using Kind = std::variant<mutation::CreateControl, mutation::DeleteControl, mutation::RenameControl,
                            mutation::ResetControl, mutation::ReorderControl, mutation::ApplyAddedTarget,
                            mutation::RemoveTarget, mutation::Adopt, mutation::Release,
                            mutation::RefreshComposition, mutation::RemoveAllOvrelEffects,
                            mutation::ReplaceProject, mutation::ConfirmPendingTarget, mutation::ApplyBroadcast,
                            mutation::BroadcastEvent>;

  Kind kind;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  T& as() {
    return std::get<T>(kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind);
  }
};

// The kind's name as it stands in log lines ("CreateControl", ...).
std::string_view mutation_name(const StateMutation& message);

// The session generation a message was produced under; only RefreshComposition, ApplyBroadcast and
// BroadcastEvent carry one.
std::optional<std::uint64_t> mutation_session_gen(const StateMutation& message);

inline constexpr std::size_t kStateWorkerQueueCapacity = 256;

using MutationSender = runtime::Sender<StateMutation>;
using MutationReceiver = runtime::Receiver<StateMutation>;

std::pair<MutationSender, MutationReceiver> make_mutation_channel();

// The key of a pending add and of a per-target add lock.
struct TargetKey {
  std::string control_id;
  ControlTargetKind kind = ControlTargetKind::Layer;
  std::int64_t resolume_id = 0;

  friend auto operator<=>(const TargetKey&, const TargetKey&) = default;
  friend bool operator==(const TargetKey&, const TargetKey&) = default;
};

}  // namespace ovrel
