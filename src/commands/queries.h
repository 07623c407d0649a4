#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command_call.h"
#include "commands/command_state.h"
#include "models/resolume_catalogue.h"
#include "models/resolume_composition.h"
#include "models/ui_records.h"

namespace ovrel::commands {

// Read-only queries for picking targets and effects: the cached composition as a tree, Resolume's effect
// catalogue, and the effects no Control owns yet.

boost::asio::awaitable<CommandOutcome> get_composition_tree(const CommandState& state);
boost::asio::awaitable<CommandOutcome> get_available_effects(const CommandState& state);
boost::asio::awaitable<CommandOutcome> list_adopt_candidates(const CommandState& state);

// The rules of the three, on records the caller already holds.
CompositionTreeDto composition_tree(const Composition& composition);
std::vector<EffectDefinitionDto> effect_definitions(const Effects& catalogue);
// Effects with an id and a `bypassed` parameter whose stamp names no Control (by its 8-character prefix)
// and whose id no Control's target holds.
std::vector<AdoptCandidateDto> adopt_candidates(const Composition& composition,
                                                const std::set<std::int64_t>& bound_effect_ids,
                                                const std::set<std::string>& control_prefixes);

}  // namespace ovrel::commands
