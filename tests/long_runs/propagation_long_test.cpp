// The long runs of propagation against a Resolume whose lateness comes and goes: stalls of tens of seconds
// to minutes, taps during stalls longer than the program keeps a trigger, a long session of random
// lateness, every case (a busy Resolume's too) one after another in one session, the slow ones first, and
// the user's moves a minute after a link dropped with writes lost or landing late.
// Each runs as a test of its own (ctest label `long`), so that they run side by side.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/busy_resolume_cases.h"
#include "support/lateness_cases.h"
#include "support/lost_writes_cases.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using test::Answers;
using test::Lateness;
using test::ResolumeMode;

// --- A stall with nothing reported ---------------------------------------------------------------------------

struct Silence {
  ResolumeMode mode;
  std::chrono::seconds duration;
  bool applied;
};

class PropagationAfterASilence : public test::LatenessCases, public ::testing::WithParamInterface<Silence> {};

// Resolume reports nothing of the program's for tens of seconds while the user is idle; afterwards every
// case behaves as with a Resolume that was never away.
TEST_P(PropagationAfterASilence, EveryMoveAndTapReachesEveryCopy) {
  new_session(GetParam().mode);
  silent_stall(GetParam().duration, GetParam().applied);
  check_prompt_cases();
}

std::vector<Silence> silences() {
  std::vector<Silence> out;
  for (const bool applied : {true, false}) {
    for (const ResolumeMode& mode : test::answer_and_trigger_modes()) out.push_back({mode, 40s, applied});
    out.push_back({{Answers::InOrder, true}, 120s, applied});
    out.push_back({{Answers::AnswersFirst, false}, 120s, applied});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Silences, PropagationAfterASilence, ::testing::ValuesIn(silences()),
                         [](const ::testing::TestParamInfo<Silence>& info) {
                           return fmt::format("{}_{}s_{}", test::name_of(info.param.mode), info.param.duration.count(),
                                              info.param.applied ? "Applied" : "Dropped");
                         });

// --- Long stalls during a drag ------------------------------------------------------------------------------------

struct LongStall {
  ResolumeMode mode;
  std::chrono::seconds duration;
};

class PropagationAfterALongStall : public test::LatenessCases, public ::testing::WithParamInterface<LongStall> {};

TEST_P(PropagationAfterALongStall, ADragNeverGoesBackAndEndsOnTheUsersLastMove) {
  new_session(GetParam().mode);
  for (const bool move_copy_1 : {false, true}) check_late_drag({Lateness::Stalled, GetParam().duration}, move_copy_1);
}

std::vector<LongStall> long_stalls() {
  std::vector<LongStall> out;
  for (const std::chrono::seconds duration : {30s, 120s}) {
    out.push_back({{Answers::InOrder, true}, duration});
    out.push_back({{Answers::AnswersFirst, false}, duration});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stalls, PropagationAfterALongStall, ::testing::ValuesIn(long_stalls()),
                         [](const ::testing::TestParamInfo<LongStall>& info) {
                           return fmt::format("{}_{}s", test::name_of(info.param.mode), info.param.duration.count());
                         });

// --- Taps during a stall longer than a trigger is kept ---------------------------------------------------------

struct TapsInAStall {
  Answers answers;
  std::chrono::seconds duration;
  std::vector<std::size_t> tapped;
};

class PropagationTapDuringALongStall : public test::LatenessCases, public ::testing::WithParamInterface<TapsInAStall> {};

// Resolume reports triggers back but applies nothing for longer than the program keeps a trigger nothing
// reported: the round's reports, however late, are its echoes, and each tap reaches every other copy once.
TEST_P(PropagationTapDuringALongStall, EachTapReachesEveryOtherCopyOnce) {
  new_session(ResolumeMode{GetParam().answers, true});
  check_taps_during_stall(GetParam().duration, GetParam().tapped);
}

std::vector<TapsInAStall> taps_in_a_stall() {
  std::vector<TapsInAStall> out;
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    out.push_back({answers, 35s, {0}});
    out.push_back({answers, 40s, {0, 1}});
    out.push_back({answers, 120s, {0, 1}});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stalls, PropagationTapDuringALongStall, ::testing::ValuesIn(taps_in_a_stall()),
                         [](const ::testing::TestParamInfo<TapsInAStall>& info) {
                           return fmt::format("{}_{}s_{}Taps", info.param.answers == Answers::InOrder ? "InOrder" : "AnswersFirst",
                                              info.param.duration.count(), info.param.tapped.size());
                         });

// --- A long session ---------------------------------------------------------------------------------------------

class PropagationLongSession : public test::LatenessCases, public ::testing::WithParamInterface<ResolumeMode> {};

// Forty phases of eight seconds, each as late as a seeded draw says (0 to 2.5 s), with drags, taps, switches
// and reports held back now and then: each phase ends with every count exact and every copy on the user's
// last move, and what the program keeps does not grow.
TEST_P(PropagationLongSession, EveryPhaseEndsInStep) {
  new_session(GetParam());
  long_session(GetParam().answers == Answers::InOrder ? 5501 : 5502, 40);
}

const ResolumeMode kOneWayEach[] = {{Answers::InOrder, true}, {Answers::AnswersFirst, false}};

INSTANTIATE_TEST_SUITE_P(Modes, PropagationLongSession, ::testing::ValuesIn(kOneWayEach),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

// --- Everything in one session ------------------------------------------------------------------------------------

class PropagationOneSessionThroughAll : public test::LatenessCases, public ::testing::WithParamInterface<ResolumeMode> {};

// What one case taught must not decide the next: the slow cases first, then the prompt ones, each starting
// after a move that Resolume follows promptly.
TEST_P(PropagationOneSessionThroughAll, EachCaseAsInASessionOfItsOwn) {
  new_session(GetParam());
  check_late_drag({Lateness::Stalled, 120000ms}, true);
  silent_stall(120s, false);
  check_prompt_cases();
  silent_stall(40s, true);
  check_prompt_cases();
  for (const Lateness& lateness : {Lateness{Lateness::Stalled, 30000ms}, Lateness{Lateness::AppliedLate, 12000ms},
                                   Lateness{Lateness::AppliedLate, 5000ms}, Lateness{Lateness::Stalled, 5000ms},
                                   Lateness{Lateness::ReportsHeld, 5000ms}, Lateness{Lateness::ReportsHeld, 3000ms}}) {
    check_late_drag(lateness, true);
  }
  busy_once();
  check_prompt_cases();
  long_session(5503, 40);
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationOneSessionThroughAll, ::testing::ValuesIn(kOneWayEach),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

class PropagationOneSessionThroughTheEvidence : public test::LatenessCases,
                                                public ::testing::WithParamInterface<ResolumeMode> {
 protected:
  // The chords need a Control of four copies.
  PropagationOneSessionThroughTheEvidence() : LatenessCases({10, 11, 12, 13}) {}
};

// The cases where only evidence tells an echo from the user's move, one after another, the slow ones first:
// what a stall or a late write taught must not decide the next case. Each case runs where its Resolume
// does: taps in a stall where triggers are reported back, chords where they are not.
TEST_P(PropagationOneSessionThroughTheEvidence, EachCaseAsInASessionOfItsOwn) {
  new_session(GetParam());
  if (GetParam().echo_triggers) {
    check_taps_during_stall(120000ms, {0, 1});
    check_taps_during_stall(40000ms, {0, 1});
    check_taps_during_stall(35000ms, {0});
  }
  for (std::uint64_t seed = 1; seed <= 5; ++seed) check_lone_tap(seed);
  for (const std::chrono::milliseconds lateness : {2000ms, 1000ms, 0ms}) check_moves_meeting_writes(lateness);
  if (!GetParam().echo_triggers) {
    check_chord({1, 2});
    check_chord({2, 3});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationOneSessionThroughTheEvidence, ::testing::ValuesIn(test::answer_and_trigger_modes()),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

class PropagationOneSessionThroughTheBusyCases : public test::BusyResolumeCases,
                                                 public ::testing::WithParamInterface<ResolumeMode> {};

// A busy Resolume's cases one after another, the slow ones first: what a round in parts, a copy that never
// reported or a set never reported taught must not decide the next case. The cases that take a copy away
// for good come last.
TEST_P(PropagationOneSessionThroughTheBusyCases, EachCaseAsInASessionOfItsOwn) {
  new_session(GetParam());
  check_drags_in_parts();
  check_lessons_forgotten();
  check_taps_in_parts(8);
  check_taps_in_parts(3);
  check_two_controls_at_once();
  check_muted_copies();
  check_set_never_reported();
  check_switch_flicked_back();
  // The Stutter's copy first: the drag's starts with a move of every copy of the Blur.
  check_tap_as_copy_removed();
  check_drag_as_copy_removed();
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationOneSessionThroughTheBusyCases, ::testing::ValuesIn(test::answer_and_trigger_modes()),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

class PropagationAMinuteAfterLostWrites : public test::LostWritesCases,
                                           public ::testing::WithParamInterface<ResolumeMode> {};

// A minute after a link dropped with writes unread, or read and landing late, the user's moves and taps
// reach every copy. In one session after a slow moment and the prompt cases, and the prompt cases again
// after them: what the dropped links left must not decide what follows.
TEST_P(PropagationAMinuteAfterLostWrites, LaterMovesAndTapsReachEveryCopy) {
  new_session(GetParam());
  check_late_drag({Lateness::Stalled, 30000ms}, true);
  silent_stall(40s, true);
  check_prompt_cases();
  check_writes_lost_with_the_link(60s);
  check_write_landing_beside_the_new_sessions(60s);
  check_prompt_cases();
  check_writes_lost_with_the_link(5s);
  check_prompt_cases();
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationAMinuteAfterLostWrites, ::testing::ValuesIn(test::answer_and_trigger_modes()),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

}  // namespace
}  // namespace ovrel
