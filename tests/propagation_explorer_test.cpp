// The end-to-end explorer in the regular suite: a few seeds, each a sequence of drags, moves, switches and
// taps played in real time against the whole program and a fake Resolume behaving as the seed draws, within
// what Resolume promises (tests/support/propagation_explorer.h says what is drawn and what is checked).
// Many more seeds run with the long runs (tests/long_runs/propagation_explorer_long_test.cpp).
//
// Any seeds by hand, one after another in one session:
//   OVREL_EXPLORER_SEEDS=FIRST-LAST build/tests/ovrel_tests --gtest_filter='PropagationExplorerByHand.*'
// (or OVREL_EXPLORER_SEEDS=N for one seed). A failing seed prints its whole sequence, Resolume's behaviour
// and each action with the time it was played, and the newest messages the program sent; a seed that fails
// only after others names the seeds played before it in its session.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/propagation_explorer.h"

namespace ovrel {
namespace {

class PropagationExplorerSeed : public test::PropagationExplorer, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PropagationExplorerSeed, EndsQuietInStepAndFiresNoMoreThanTapped) { explore(GetParam()); }

// Seeds that between them draw each behaviour: a lateness of up to 3 s, stalls of 5 and 6 s, rounds applied
// one write at a time and in parts, a muted trigger copy, triggers reported (and so counted exactly) and
// not, a dropped link (one of them with triggers reported), chords, drags; and a drag that begins on one copy
// while the link is down, another copy having been dragged before the drop (164).
INSTANTIATE_TEST_SUITE_P(Seeds, PropagationExplorerSeed, ::testing::Values(1, 2, 4, 19, 22, 30, 164),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info) { return "Seed" + std::to_string(info.param); });

class PropagationExplorerByHand : public test::PropagationExplorer {
 protected:
  void SetUp() override {
    if (!test::explorer_seeds_from_environment()) GTEST_SKIP() << "OVREL_EXPLORER_SEEDS names no seeds";
    PropagationExplorer::SetUp();
  }
};

TEST_F(PropagationExplorerByHand, SeedsOfTheEnvironment) {
  const auto seeds = test::explorer_seeds_from_environment();
  explore(seeds->first, seeds->second);
}

}  // namespace
}  // namespace ovrel
