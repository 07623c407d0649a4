// The user's moves after a link dropped with some of the program's writes: lost unread with it, or read and
// applied only as the next session began beside that session's own write of the same value. Once the new
// session has heard back from a copy, those writes take none of its later moves: a switch, an option or a
// range moved away and back to the lost value ends there on every copy, and a tap on a copy that missed a
// trigger fires each other copy once. Each test runs in a session of its own, in both answer orders, with
// triggers reported back and not; the moves a minute after the reconnect run with the long runs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/lost_writes_cases.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using test::ResolumeMode;

class PropagationAfterLostWrites : public test::LostWritesCases, public ::testing::WithParamInterface<ResolumeMode> {
 protected:
  void SetUp() override {
    LostWritesCases::SetUp();
    if (HasFatalFailure()) return;
    new_session(GetParam());
  }
};

TEST_P(PropagationAfterLostWrites, LaterMovesAndTapsReachEveryCopy) { check_writes_lost_with_the_link(5s); }

TEST_P(PropagationAfterLostWrites, AWriteLandingBesideTheNewSessionsTakesNoLaterMove) {
  check_write_landing_beside_the_new_sessions(5s);
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationAfterLostWrites, ::testing::ValuesIn(test::answer_and_trigger_modes()),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

}  // namespace
}  // namespace ovrel
