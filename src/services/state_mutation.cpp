/*
 * Maps each state-worker message to the name its log lines use and, for the three broadcast-driven
 * kinds, to the session generation it was made under. It also builds the bounded queue that the
 * worker reads.
 */
#include "services/state_mutation.h"

#include <type_traits>

namespace ovrel {

std::string_view mutation_name(const StateMutation& message) {
  static constexpr std::string_view kNames[] = {
      "CreateControl", "DeleteControl",         "RenameControl", "ResetControl",         "ReorderControl",
      "ApplyAddedTarget", "RemoveTarget",       "Adopt",         "Release",              "RefreshComposition",
      "RemoveAllOvrelEffects", "ReplaceProject", "ConfirmPendingTarget", "ApplyBroadcast", "BroadcastEvent",
  };
  // The lookup goes by variant index, so a kind added without a name fails to compile. The names
  // must still follow the alternatives' order by hand.
  static_assert(std::size(kNames) == std::variant_size_v<StateMutation::Kind>);
  return kNames[message.kind.index()];
}

std::optional<std::uint64_t> mutation_session_gen(const StateMutation& message) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint64_t> {
        using M = std::decay_t<decltype(m)>;
        // Every other kind yields nullopt, so it is never judged stale by generation.
        if constexpr (std::is_same_v<M, mutation::RefreshComposition> || std::is_same_v<M, mutation::ApplyBroadcast> ||
                      std::is_same_v<M, mutation::BroadcastEvent>) {
          return m.session_gen;
        } else {
          return std::nullopt;
        }
      },
      message.kind);
}

std::pair<MutationSender, MutationReceiver> make_mutation_channel() {
  // Holds at most 256 messages.
  return runtime::make_channel<StateMutation>(kStateWorkerQueueCapacity);
}

}  // namespace ovrel
