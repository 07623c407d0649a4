// The echo ledger driven by seeded sequences of a person's moves and taps against a model of Resolume that
// keeps exactly what Resolume promises (a client's writes applied in the order sent, each change reported
// when applied, the user's own moves applied and reported at once) and nothing more: writes applied late
// by their own amounts, rounds applied in parts, stalls, reports of different parameters reordered, a copy
// that never reports, a set whose report never comes, sets that change nothing reported or not, triggers
// reported or not, a dropped link (the writes it carried unread lost, the rest applied late), after which
// each copy is moved away and back and each trigger copy tapped, every copy to follow. The program's side is the propagation rule in a few lines: a report read
// as the user's goes to the Control's other copies, an echo over a change gives that copy the newest value
// back once it has stayed so a moment, a new session's answer of a copy without the newest value gets it.
// Thousands of sequences run in a second; the end-to-end explorer runs the same kinds against the program.

#include <gtest/gtest.h>

#include <cstdint>

#include "support/echo_ledger_model.h"

namespace ovrel {
namespace {

// OVREL_MODEL_SEEDS=FIRST-LAST plays those seeds instead (a failing one alone, or many more); the long runs
// play seeds beyond these.
TEST(EchoLedgerModel, NoSequenceOfReportsWritesWithoutEndAndCopiesEndTogether) {
  const auto [first, last] = test::model_seeds(1, 3000);
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    test::check_echo_rule_sequence(seed);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace ovrel
