#pragma once

// The echo rule against a model of Resolume that keeps exactly what Resolume promises, driven by seeded
// sequences of a person's moves, drags and taps, in simulated time.

#include <cstdint>
#include <utility>

namespace ovrel::test {

// Plays the seed's sequence and checks it with the test's expectations: the program stops writing, no copy
// fires more often than tapped, copies end together and on the user's last move where the reports tell it.
// A failing sequence is played again with every step written out.
void check_echo_rule_sequence(std::uint64_t seed);

// The seeds to play: [first, last], or those OVREL_MODEL_SEEDS=FIRST-LAST names.
std::pair<std::uint64_t, std::uint64_t> model_seeds(std::uint64_t first, std::uint64_t last);

}  // namespace ovrel::test
