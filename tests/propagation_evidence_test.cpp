// Propagation where only each copy's own reports can tell the program's writes from the user's moves: a move
// that meets a write of the same value on its way or just echoed, a chord on some of the copies a round of
// triggers went to, a lone tap on one of two copies while every write is late by its own amount. Once quiet,
// every copy holds the user's last move (or, where that move met a write of its value still on its way and
// nothing tells them apart, one value), and no copy has fired more often than the taps owe it. Long stalls,
// and every case in one session, run apart (tests/long_runs).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/lateness_cases.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using test::Answers;
using test::ResolumeMode;

// Four layers: the chords need a Control of four copies beside the usual three.
class EvidenceCases : public test::LatenessCases {
 protected:
  EvidenceCases() : LatenessCases({10, 11, 12, 13}) {}
};

// --- A move meeting a write of the same value ------------------------------------------------------------------

struct MeetingWrites {
  ResolumeMode mode;
  std::chrono::milliseconds lateness;
};

class PropagationMoveMeetsWrite : public EvidenceCases, public ::testing::WithParamInterface<MeetingWrites> {};

// Prompt, a second late and two: switches and values moved on two copies within a second, a knob turned on
// one copy and its end set by hand on another, an option: every copy ends on the user's last move, and the
// copies the user holds are left alone.
TEST_P(PropagationMoveMeetsWrite, EveryCopyEndsOnTheUsersLastMove) {
  new_session(GetParam().mode);
  check_moves_meeting_writes(GetParam().lateness);
}

std::vector<MeetingWrites> meeting_writes() {
  std::vector<MeetingWrites> out;
  for (const ResolumeMode& mode : test::answer_and_trigger_modes()) {
    for (const std::chrono::milliseconds lateness : {0ms, 1000ms, 2000ms}) out.push_back({mode, lateness});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Latenesses, PropagationMoveMeetsWrite, ::testing::ValuesIn(meeting_writes()),
                         [](const ::testing::TestParamInfo<MeetingWrites>& info) {
                           return fmt::format("{}_{}msLate", test::name_of(info.param.mode), info.param.lateness.count());
                         });

// --- A chord on some of a round's copies ---------------------------------------------------------------------

class PropagationChordOnPartOfARound : public EvidenceCases, public ::testing::WithParamInterface<Answers> {};

// Resolume reports none of the program's triggers: a tap on copy 0 of four, then a chord on two of the
// copies its round went to. The first tap reaches every other copy; a tap of the chord reads as the report
// of the program's trigger to its copy (nothing tells them apart), and no copy fires more often than the
// taps owe it.
TEST_P(PropagationChordOnPartOfARound, NoCopyFiresMoreOftenThanTheTapsOweIt) {
  new_session(ResolumeMode{GetParam(), false});
  check_chord({1, 2});
  check_chord({2, 3});
}

INSTANTIATE_TEST_SUITE_P(Answers, PropagationChordOnPartOfARound, ::testing::Values(Answers::InOrder, Answers::AnswersFirst),
                         [](const ::testing::TestParamInfo<Answers>& info) {
                           return std::string(info.param == Answers::InOrder ? "InOrder" : "AnswersFirst");
                         });

// --- A lone tap, each write late by its own amount -------------------------------------------------------------

struct LoneTap {
  ResolumeMode mode;
  std::uint64_t seed;
};

class PropagationLoneTapVaryingLateness : public EvidenceCases, public ::testing::WithParamInterface<LoneTap> {};

// A Control of two copies, each of the program's writes applied 300 to 2500 ms late as a seeded draw says:
// a tap on copy 0 fires copy 1 once and copy 0 never, whether Resolume reports triggers or not.
TEST_P(PropagationLoneTapVaryingLateness, TheOtherCopyFiresOnce) {
  new_session(GetParam().mode);
  check_lone_tap(GetParam().seed);
}

std::vector<LoneTap> lone_taps() {
  std::vector<LoneTap> out;
  for (const ResolumeMode& mode : test::answer_and_trigger_modes()) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) out.push_back({mode, seed});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PropagationLoneTapVaryingLateness, ::testing::ValuesIn(lone_taps()),
                         [](const ::testing::TestParamInfo<LoneTap>& info) {
                           return fmt::format("{}_Seed{}", test::name_of(info.param.mode), info.param.seed);
                         });

}  // namespace
}  // namespace ovrel
