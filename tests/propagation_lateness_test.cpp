// Propagation against a Resolume whose lateness comes and goes: busy for a moment and prompt again, later
// than ever seen, reporting the program's triggers late or never. What one moment showed must not decide
// the rest of the session: every move and every tap reaches every other copy once, nothing the user did is
// undone, and once quiet every copy holds the user's last move. Each case runs in a session of its own; the
// long stalls and the long session run apart (tests/long_runs).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/lateness_cases.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using test::Answers;
using test::Lateness;
using test::ResolumeMode;

// --- Busy once, then prompt -------------------------------------------------------------------------------

class PropagationAfterABusyMoment : public test::LatenessCases, public ::testing::WithParamInterface<ResolumeMode> {};

// One slow moment teaches nothing about the rest of the session: the switch back, the knob and taps in
// turn all behave as if Resolume had never been late.
TEST_P(PropagationAfterABusyMoment, EveryMoveAndTapReachesEveryCopy) {
  new_session(GetParam());
  busy_once();
  check_prompt_cases();
}

INSTANTIATE_TEST_SUITE_P(Modes, PropagationAfterABusyMoment, ::testing::ValuesIn(test::answer_and_trigger_modes()),
                         [](const ::testing::TestParamInfo<ResolumeMode>& info) { return test::name_of(info.param); });

// --- Later than ever seen ----------------------------------------------------------------------------------

struct LateDrag {
  ResolumeMode mode;
  Lateness lateness;
};

class PropagationLaterThanEverSeen : public test::LatenessCases, public ::testing::WithParamInterface<LateDrag> {};

TEST_P(PropagationLaterThanEverSeen, ADragNeverGoesBackAndEndsOnTheUsersLastMove) {
  new_session(GetParam().mode);
  for (const bool move_copy_1 : {false, true}) check_late_drag(GetParam().lateness, move_copy_1);
}

std::vector<LateDrag> late_drags() {
  std::vector<LateDrag> drags;
  const Lateness latenesses[] = {{Lateness::ReportsHeld, 3000ms}, {Lateness::ReportsHeld, 5000ms},
                                 {Lateness::AppliedLate, 5000ms}, {Lateness::AppliedLate, 12000ms},
                                 {Lateness::Stalled, 5000ms}};
  for (const Lateness& lateness : latenesses) {
    for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) drags.push_back({{answers}, lateness});
  }
  return drags;
}

INSTANTIATE_TEST_SUITE_P(Latenesses, PropagationLaterThanEverSeen, ::testing::ValuesIn(late_drags()),
                         [](const ::testing::TestParamInfo<LateDrag>& info) {
                           return test::name_of(info.param.mode) + "_" + test::name_of(info.param.lateness);
                         });

// --- A person tapping copies in turn ------------------------------------------------------------------------

struct TapsInTurn {
  Answers answers;
  std::chrono::milliseconds apply_delay;
  std::chrono::milliseconds apart;
};

class PropagationTapsInTurn : public test::LatenessCases, public ::testing::WithParamInterface<TapsInTurn> {};

// Resolume reports none of the program's triggers: a person's taps on two and on three copies in turn, at an
// uneven beat. The first reaches every other copy; a tap on a copy whose trigger from the program went
// unreported reads as that trigger's report, and no copy fires more often than the taps owe it.
TEST_P(PropagationTapsInTurn, NoCopyFiresMoreOftenThanTheTapsOweIt) {
  const TapsInTurn& taps = GetParam();
  new_session(ResolumeMode{taps.answers, false}, taps.apply_delay);
  const std::vector<std::chrono::milliseconds> uneven = {12ms, -15ms, 20ms, -8ms, 5ms, -18ms};
  check_taps_in_turn({0, 1}, taps.apart, uneven, 8, taps.apply_delay);
  check_taps_in_turn({0, 1, 2}, taps.apart, uneven, 9, taps.apply_delay);
}

std::vector<TapsInTurn> taps_in_turn() {
  std::vector<TapsInTurn> out;
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const std::chrono::milliseconds delay : {0ms, 100ms}) {
      for (const std::chrono::milliseconds apart : {250ms, 500ms, 1000ms}) out.push_back({answers, delay, apart});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Beats, PropagationTapsInTurn, ::testing::ValuesIn(taps_in_turn()),
                         [](const ::testing::TestParamInfo<TapsInTurn>& info) {
                           return fmt::format("{}_{}msLate_{}msApart",
                                              info.param.answers == Answers::InOrder ? "InOrder" : "AnswersFirst",
                                              info.param.apply_delay.count(), info.param.apart.count());
                         });

// --- Triggers reported back later than the window -------------------------------------------------------------

class PropagationLateTriggerEchoes : public test::LatenessCases {};

// Resolume reports the program's triggers back, answers subscriptions first, and grows later than anything
// the window follows: each rise costs at most one extra fire per copy with three copies, none with two (a
// tap fires the other copy once and the tapped one never), and never a loop.
TEST_F(PropagationLateTriggerEchoes, ARiseCostsAtMostAFewFiresAndNeverLoops) {
  const std::string pair = create_control("Stutter", "effect:///video/Stutter");
  ASSERT_TRUE(link(pair, {10, 11}));
  const std::vector<std::int64_t> two = parameters(pair, "Retrigger");
  new_session(ResolumeMode{Answers::AnswersFirst, true});
  for (const std::chrono::milliseconds late : {1000ms, 3000ms}) {
    SCOPED_TRACE(fmt::format("{} ms late", late.count()));
    // Each time from a Resolume just seen prompt: the window is at its least.
    prompt_move();
    fake_.set_apply_delay(late);
    fake_.clear_records();
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
    ASSERT_TRUE(quiet(quiet_after(late))) << "the program never stopped firing; " << recent_traffic();
    const std::vector<std::size_t> fired = fires();
    EXPECT_LE(fired[0], 1u) << "the tapped copy of three";
    for (std::size_t i = 1; i < fired.size(); ++i) {
      EXPECT_GE(fired[i], 1u) << "copy " << i << " of three";
      EXPECT_LE(fired[i], 2u) << "copy " << i << " of three";
    }

    fake_.set_apply_delay(0ms);
    prompt_move();
    fake_.set_apply_delay(late);
    fake_.clear_records();
    ASSERT_TRUE(fake_.trigger_parameter(two[0]));
    ASSERT_TRUE(quiet(quiet_after(late))) << "the program never stopped firing; " << recent_traffic();
    EXPECT_EQ(writes_to(two[0], "trigger"), 0u) << "the tapped copy of two; " << recent_traffic();
    EXPECT_EQ(writes_to(two[1], "trigger"), 1u) << "the other copy of two; " << recent_traffic();
    fake_.set_apply_delay(0ms);
  }
}

// Resolume answers in turn and a second late: a tap on the last copy of a round of the program's triggers,
// half a second after it, and one on the first copy. Reported back, the round's report on that copy and the
// tap are told apart by their number, and the tap reaches the others; not reported, the tap reads as that
// report, and no copy fires more often than the taps owe it.
TEST_F(PropagationLateTriggerEchoes, ATapOnACopyBehindARoundIsCountedOnce) {
  // Reported back first: a Resolume that never reports them leaves the program's triggers awaited for good,
  // and a later session's tap on that copy would read as one.
  for (const bool echo_triggers : {true, false}) {
    SCOPED_TRACE(echo_triggers ? "triggers reported back" : "triggers not reported back");
    new_session(ResolumeMode{Answers::InOrder, echo_triggers}, 1000ms);
    for (const std::size_t behind : {std::size_t{2}, std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("tap on copy {}", behind));
      fake_.clear_records();
      ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
      std::this_thread::sleep_for(500ms);
      ASSERT_TRUE(fake_.trigger_parameter(retrigger_[behind]));
      ASSERT_TRUE(quiet(quiet_after(1000ms))) << "the program never stopped firing; " << recent_traffic();
      std::vector<std::size_t> expected = {1, 1, 1};
      expected[3 - behind] = 2;
      expect_fires_for_taps(fires(), expected, std::nullopt, recent_traffic());
    }
  }
}

}  // namespace
}  // namespace ovrel
