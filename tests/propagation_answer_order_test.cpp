// Propagation against a fake Resolume that applies the program's sets and triggers late, reports each change
// when applied, and answers a subscription either in its turn or as soon as it reads it: nothing Resolume
// publishes says which. Answered in turn, every trigger fires every other copy exactly once; answered first,
// a lateness never seen before may cost one round taken for the user's, never a loop. Every mode runs in a
// session of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/propagation_session.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::Answers;

// When the fake applies the program's writes.
struct Timing {
  std::chrono::milliseconds delay;
  std::chrono::microseconds cost;
};

// "AtOnce", "300msLate", "5msEach": a test name's part, from the values themselves.
std::string timing_name(const Timing& timing) {
  std::string name;
  if (timing.delay.count() > 0) name += std::to_string(timing.delay.count()) + "msLate";
  if (timing.cost.count() > 0) {
    if (!name.empty()) name += "_";
    name += timing.cost.count() % 1000 == 0 ? std::to_string(timing.cost.count() / 1000) + "msEach"
                                            : std::to_string(timing.cost.count()) + "usEach";
  }
  return name.empty() ? "AtOnce" : name;
}

void PrintTo(const Timing& timing, std::ostream* os) { *os << timing_name(timing); }

using Mode = test::ResolumeMode;

class PropagationAnswerOrder : public test::PropagationSession {
 protected:
  using PropagationSession::new_session;
  // A session of its own: the fake behaves so from the first message of a new connection on.
  void new_session(const Mode& mode, const Timing& timing) { new_session(mode, timing.delay, timing.cost); }
  static std::chrono::milliseconds settle_time(const Timing& timing) { return quiet_after(timing.delay); }
  bool quiet_for(std::chrono::milliseconds time) { return quiet(time); }

  // The user fired copy 0 `taps` times: answered in turn, copy 0 is never fired and every other copy exactly
  // as often; answered first, copy 0 at most once and every other copy at most once more.
  void expect_fires(const Mode& mode, std::size_t taps) {
    const std::size_t on_tapped = writes_to(retrigger_[0], "trigger");
    if (mode.answers == Answers::InOrder) {
      EXPECT_EQ(on_tapped, 0u) << "the copy the user fired";
    } else {
      EXPECT_LE(on_tapped, 1u) << "the copy the user fired";
    }
    for (std::size_t i = 1; i < retrigger_.size(); ++i) {
      const std::size_t fired = writes_to(retrigger_[i], "trigger");
      EXPECT_GE(fired, taps) << "copy " << i;
      EXPECT_LE(fired, taps + (mode.answers == Answers::InOrder ? 0 : 1)) << "copy " << i;
    }
  }
};

// --- Taps on one copy -------------------------------------------------------------------------------

struct Taps {
  Timing timing;
  int count;
  std::chrono::milliseconds apart;
};

// "Taps50_2msApart_AtOnce", "OneTap_500msLate".
std::string taps_name(const Taps& taps) {
  const std::string how = taps.count == 1 ? std::string("OneTap")
                                          : "Taps" + std::to_string(taps.count) + "_" +
                                                std::to_string(taps.apart.count()) + "msApart";
  return how + "_" + timing_name(taps.timing);
}

void PrintTo(const Taps& taps, std::ostream* os) { *os << taps_name(taps); }

class TapsOnOneCopy : public PropagationAnswerOrder, public ::testing::WithParamInterface<Taps> {};

TEST_P(TapsOnOneCopy, FireEveryOtherCopyOnceAndNeverLoop) {
  const Taps& taps = GetParam();
  for (const Mode& mode : test::every_resolume_mode()) {
    SCOPED_TRACE(test::describe(mode));
    new_session(mode, taps.timing);
    for (int i = 0; i < taps.count; ++i) {
      ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
      std::this_thread::sleep_for(taps.apart);
    }
    ASSERT_TRUE(quiet_for(settle_time(taps.timing))) << "the program never stopped firing; " << recent_traffic();
    expect_fires(mode, static_cast<std::size_t>(taps.count));
  }
}

INSTANTIATE_TEST_SUITE_P(
    PropagationAnswerOrder, TapsOnOneCopy,
    ::testing::Values(Taps{{0ms, 0us}, 50, 2ms}, Taps{{0ms, 5000us}, 30, 2ms},
                      Taps{{300ms, 0us}, 5, 50ms}, Taps{{1500ms, 0us}, 5, 50ms},
                      Taps{{500ms, 0us}, 1, 0ms}),
    [](const ::testing::TestParamInfo<Taps>& info) { return taps_name(info.param); });

// --- Taps on each copy in turn ----------------------------------------------------------------------

// The program's triggers are never reported back, and Resolume may not answer a repeated subscription: the
// first tap reaches every other copy, and no copy fires more often than the taps owe it (a tap on a copy whose
// trigger from the program went unreported reads as that trigger's report).
TEST_F(PropagationAnswerOrder, TapsOnEachCopyASecondApartNeverFireACopyMoreThanOwed) {
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const bool repeated_answered : {true, false}) {
      for (const std::chrono::milliseconds delay : {0ms, 100ms}) {
        const Mode mode{answers, false, false};
        SCOPED_TRACE(test::describe(mode) + (repeated_answered ? "" : ", repeated subscriptions unanswered") + ", " +
                     std::to_string(delay.count()) + " ms late");
        fake_.set_answer_repeated_subscriptions(repeated_answered);
        new_session(mode, Timing{delay, 0us});
        const std::optional<std::size_t> first = unburdened(retrigger_[0]) ? std::optional<std::size_t>(0) : std::nullopt;
        for (std::size_t copy = 0; copy < retrigger_.size(); ++copy) {
          ASSERT_TRUE(fake_.trigger_parameter(retrigger_[copy]));
          std::this_thread::sleep_for(1s);
        }
        ASSERT_TRUE(quiet_for(settle_time(Timing{delay, 0us}))) << recent_traffic();
        expect_fires_for_taps(fires(), std::vector<std::size_t>(retrigger_.size(), retrigger_.size() - 1), first,
                              recent_traffic());
      }
    }
  }
  fake_.set_answer_repeated_subscriptions(true);
}

// --- Reports held back, outside Resolume's known order ------------------------------------------------

TEST_F(PropagationAnswerOrder, ATapWhoseEchoesAreHeldBackFiresNoLoop) {
  struct Hold {
    std::chrono::milliseconds hold;
    std::chrono::milliseconds window;
  };
  for (const Hold hold : {Hold{50ms, 20ms}, Hold{300ms, 1000ms}}) {
    const Mode mode{Answers::AnswersFirst, true, false};
    SCOPED_TRACE("held " + std::to_string(hold.hold.count()) + " ms for " + std::to_string(hold.window.count()) + " ms");
    new_session(mode, Timing{0ms, 0us});
    fake_.hold_client_reports(hold.hold, hold.window);
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
    ASSERT_TRUE(quiet_for(2 * hold.hold + 600ms)) << "the program never stopped firing; " << recent_traffic();
    expect_fires(mode, 1);
  }
}

// --- A slider dragged while a strobe is tapped ----------------------------------------------------------

class SliderAndStrobe : public PropagationAnswerOrder, public ::testing::WithParamInterface<Timing> {};

// One Control's late echoes never touch another's: the dragged copy is never written, no copy is ever
// set back to an older value, and every copy ends on the user's last value.
TEST_P(SliderAndStrobe, KeepEachControlInStep) {
  const Timing& timing = GetParam();
  double start = 0.05;
  for (const Mode& mode : test::every_resolume_mode()) {
    SCOPED_TRACE(test::describe(mode));
    new_session(mode, timing);
    start += 0.01;
    const auto began = std::chrono::steady_clock::now();
    double last = 0;
    int taps = 0;
    for (int tick = 0; tick < 300; ++tick) {
      std::this_thread::sleep_until(began + 2ms * tick);
      last = start + 0.002 * tick;
      ASSERT_TRUE(fake_.change_parameter(radius_[0], last));
      if (tick % 15 == 0 && taps < 20) {
        ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
        ++taps;
      }
    }
    ASSERT_TRUE(quiet_for(settle_time(timing))) << "the program never stopped writing; " << recent_traffic();
    EXPECT_TRUE(all_hold(radius_, last)) << value_of(radius_[0]) << " / " << value_of(radius_[1]) << " / "
                                         << value_of(radius_[2]) << ", not " << last;
    EXPECT_EQ(writes_to(radius_[0]), 0u) << "the dragged copy was written";
    for (std::size_t i = 1; i < radius_.size(); ++i) {
      const std::vector<double> sets = sets_to(radius_[i]);
      for (std::size_t k = 1; k < sets.size(); ++k) {
        ASSERT_GT(sets[k], sets[k - 1]) << "copy " << i << " set back at its set " << k;
      }
    }
    expect_fires(mode, static_cast<std::size_t>(taps));
  }
}

INSTANTIATE_TEST_SUITE_P(PropagationAnswerOrder, SliderAndStrobe,
                         ::testing::Values(Timing{0ms, 0us}, Timing{300ms, 0us},
                                           Timing{500ms, 0us}, Timing{1500ms, 0us},
                                           Timing{0ms, 3000us}, Timing{0ms, 5000us}),
                         [](const ::testing::TestParamInfo<Timing>& info) { return timing_name(info.param); });

// --- A quick toggle ------------------------------------------------------------------------------------

// Copy 0 switched on, then copy 1 switched on by hand before the program's write reached it, and off again.
// Copy 1's "on" may as well be the program's write landing early (Resolume may apply a round in parts), and
// its later report the user's: nothing tells them apart, so the copies end together on one of the two,
// each written no more than the moves call for.
TEST_F(PropagationAnswerOrder, AQuickToggleEndsWithEveryCopyTogether) {
  struct Toggle {
    const char* name;
    const std::vector<std::int64_t>* ids;
    bj::value first;
    bj::value second;
    bj::value start;
  };
  const Toggle toggles[] = {{"on and off", &bypassed_, true, false, false}, {"values", &radius_, 0.5, 0.9, 0.1}};
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const Toggle& toggle : toggles) {
      const Mode mode{answers, false, false};
      SCOPED_TRACE(test::describe(mode) + ", " + toggle.name);
      new_session(mode, Timing{200ms, 0us});
      ASSERT_TRUE(fake_.change_parameter((*toggle.ids)[0], toggle.first));
      ASSERT_TRUE(wait_until([&] { return all_hold(*toggle.ids, toggle.first); }));
      for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(fake_.change_parameter((*toggle.ids)[0], toggle.start));
        ASSERT_TRUE(wait_until([&] { return all_hold(*toggle.ids, toggle.start); }));
        ASSERT_TRUE(quiet_for(800ms)) << recent_traffic();
        fake_.clear_records();
        ASSERT_TRUE(fake_.change_parameter((*toggle.ids)[0], toggle.first));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fake_.change_parameter((*toggle.ids)[1], toggle.first));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(fake_.change_parameter((*toggle.ids)[1], toggle.second));
        ASSERT_TRUE(quiet_for(1000ms)) << recent_traffic();
        EXPECT_TRUE(all_hold(*toggle.ids, toggle.first) || all_hold(*toggle.ids, toggle.second))
            << values_of(*toggle.ids) << "\n" << recent_traffic();
        // Called for: the first move to copies 1 and 2, the last to copies 0 and 2.
        EXPECT_LE(writes_to((*toggle.ids)[0]), 2u);
        EXPECT_LE(writes_to((*toggle.ids)[1]), 2u);
        EXPECT_LE(writes_to((*toggle.ids)[2]), 3u);
      }
    }
  }
}

// --- After a silence -------------------------------------------------------------------------------------

// For a long while Resolume reports the user's drag but nothing of the program's writes (applied or not).
// Afterwards, the user's moves of each copy reach every copy: to values written during the silence and to
// new ones.
TEST_F(PropagationAnswerOrder, AfterASilenceTheUsersMovesOfEachCopyAreFollowed) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "writes applied during the silence" : "writes dropped during the silence");
    new_session(Mode{Answers::InOrder, false, false}, Timing{0ms, 0us});
    constexpr auto kSilence = 20s;
    fake_.silence_clients(kSilence, applied);
    const auto began = std::chrono::steady_clock::now();
    std::vector<double> dragged;
    for (int tick = 0; std::chrono::steady_clock::now() - began < kSilence - 500ms; ++tick) {
      std::this_thread::sleep_until(began + 16667us * tick);
      dragged.push_back(0.1 + 0.0001 * tick);
      ASSERT_TRUE(fake_.change_parameter(radius_[0], dragged.back()));
    }
    std::this_thread::sleep_until(began + kSilence + 200ms);
    const std::vector<double> written = sets_to(radius_[1]);
    ASSERT_FALSE(written.empty());
    const double written_early = written[written.size() / 10];
    struct Move {
      std::size_t copy;
      double value;
    };
    const Move moves[] = {{0, 0.5}, {1, written_early}, {2, 0.4321}, {1, 0.777}};
    for (const Move& move : moves) {
      SCOPED_TRACE("copy " + std::to_string(move.copy) + " to " + std::to_string(move.value));
      ASSERT_TRUE(fake_.change_parameter(radius_[move.copy], move.value));
      EXPECT_TRUE(wait_until([&] { return all_hold(radius_, move.value); }, 10s))
          << value_of(radius_[0]) << " / " << value_of(radius_[1]) << " / " << value_of(radius_[2]);
      ASSERT_TRUE(quiet_for(500ms)) << recent_traffic();
    }
  }
}

}  // namespace
}  // namespace ovrel
