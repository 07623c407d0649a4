// Propagation against a busy Resolume that leaves the program short of evidence: a round of writes applied
// in parts or one write at a time, a copy that never reports or is taken away mid-round, two Controls moved
// at once, one set never reported, a switch flicked back at once, and a session whose earlier reports said
// otherwise. Each tap reaches every other copy exactly once and its own copy never, every copy ends on the
// user's last move, and the program goes quiet. Each test runs in a session of its own, in both answer
// orders, with triggers reported back and not; every case in one session runs apart (tests/long_runs).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/busy_resolume_cases.h"

namespace ovrel {
namespace {

using test::ResolumeMode;

class BusyModes : public test::BusyResolumeCases, public ::testing::WithParamInterface<ResolumeMode> {
 protected:
  void SetUp() override {
    BusyResolumeCases::SetUp();
    if (HasFatalFailure()) return;
    new_session(GetParam());
  }
};

std::string mode_name(const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); }

// --- A round applied in parts ----------------------------------------------------------------------------------

class PropagationRoundInParts : public BusyModes {};

// 300, 100 and 60 ms between parts of one write and of two, and each write 100 and 60 ms after the one
// before: a reply that has not come yet is no tap of the user's.
TEST_P(PropagationRoundInParts, ATapOnThreeCopiesFiresEachOtherOnce) { check_taps_in_parts(3); }
TEST_P(PropagationRoundInParts, ATapOnEightCopiesFiresEachOtherOnce) { check_taps_in_parts(8); }

// Each write 100 and 60 ms after the one before, and every write a second late with the first round in
// parts.
TEST_P(PropagationRoundInParts, ADragEndsOnItsLastValueAndLeavesItsCopyAlone) { check_drags_in_parts(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationRoundInParts, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

// --- A copy that never reports ---------------------------------------------------------------------------------

class PropagationCopyNeverReports : public BusyModes {};

TEST_P(PropagationCopyNeverReports, ATapFiresEachOtherCopyOnce) { check_muted_copies(); }

// Taken away by the user while the program's round is on its way to it.
TEST_P(PropagationCopyNeverReports, ATapAsACopyIsRemovedFiresNoCopyTwice) { check_tap_as_copy_removed(); }
TEST_P(PropagationCopyNeverReports, ADragAsACopyIsRemovedEndsOnItsLastValue) { check_drag_as_copy_removed(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationCopyNeverReports, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

// --- Two Controls at once --------------------------------------------------------------------------------------

class PropagationTwoControlsAtOnce : public BusyModes {};

// The reports of one Control's writes say nothing of the other's.
TEST_P(PropagationTwoControlsAtOnce, EachEndsAsIfMovedAlone) { check_two_controls_at_once(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationTwoControlsAtOnce, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

// --- What the session showed before ----------------------------------------------------------------------------

class PropagationEarlierReports : public BusyModes {};

// Triggers never reported earlier in the session do not make a late report of one a tap of the user's.
TEST_P(PropagationEarlierReports, DecideNothingLater) { check_lessons_forgotten(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationEarlierReports, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

// --- One set never reported ------------------------------------------------------------------------------------

class PropagationSetNeverReported : public BusyModes {};

// A set still awaited does not swallow the user's move of that copy to the same value later.
TEST_P(PropagationSetNeverReported, EveryCopyEndsOnTheUsersLastMove) { check_set_never_reported(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationSetNeverReported, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

// --- A switch flicked back -------------------------------------------------------------------------------------

class PropagationSwitchFlickedBack : public BusyModes {};

// The program's write echoed, then the user turns the other copy off and on again within 200 ms.
TEST_P(PropagationSwitchFlickedBack, BothCopiesEndOn) { check_switch_flicked_back(); }

INSTANTIATE_TEST_SUITE_P(Modes, PropagationSwitchFlickedBack, ::testing::ValuesIn(test::answer_and_trigger_modes()), mode_name);

}  // namespace
}  // namespace ovrel
