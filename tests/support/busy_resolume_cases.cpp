/*
 * Cases in which the fake Resolume applies the program's writes late, in parts, one at a time or
 * without reporting them, each checking that the program still spreads a tap, drag or switch from
 * one copy to the others. Every check follows the same order: an OnExit guard that calls at_ease,
 * a prompt move, be_busy to slow the fake, clear_records so only the case's own traffic is
 * counted, the user's acts (often scheduled through play), a wait for quiet sized by
 * Busy::lateness, then expectations on fires and writes. be_busy comes after prompt_move so the
 * opening move is followed at full speed, and clear_records comes after both so their traffic is
 * left out of the counts.
 */
#include "support/busy_resolume_cases.h"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A drag is 30 moves 25 ms apart, so its last move starts 29 × 25 = 725 ms after the first.
constexpr int kDragMoves = 30;
constexpr auto kDragStep = 25ms;

// The destructor runs the action on every way out of a scope, including the early return of a
// failed ASSERT, which is how each case still calls at_ease.
struct OnExit {
  std::function<void()> act;
  ~OnExit() { act(); }
};

// What a tap on copy 0 owes each copy: one fire of every other, none of its own.
std::vector<std::size_t> one_fire_each_but_copy_0(std::size_t copies) {
  // For three copies this gives {0, 1, 1}.
  std::vector<std::size_t> expected(copies, 1);
  expected[0] = 0;
  return expected;
}

}  // namespace

// Text for SCOPED_TRACE built from the Busy fields that are set; a Busy with every field zero
// gives an empty string. For example {.every = 2, .pause = 100ms} reads "each round in parts of 2,
// 100 ms apart".
std::string describe(const Busy& busy) {
  std::vector<std::string> parts;
  if (busy.delay > 0ms) parts.push_back(fmt::format("every write {} ms late", busy.delay.count()));
  if (busy.every > 0) {
    parts.push_back(fmt::format("{} in parts of {}, {} ms apart", busy.first_round_only ? "the first round" : "each round",
                                busy.every, busy.pause.count()));
  }
  if (busy.cost > 0ms) parts.push_back(fmt::format("each write {} ms after the one before", busy.cost.count()));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<std::int64_t> BusyResolumeCases::eight_layers() { return {10, 11, 12, 13, 14, 15, 16, 17}; }

std::vector<Busy> BusyResolumeCases::rounds_in_parts() {
  std::vector<Busy> out;
  // Pauses form the outer loop, so the six part cases run 300 ms with parts of 1 and 2, then 100
  // ms, then 60 ms, followed by the two cost cases: eight ways in all.
  for (const std::chrono::milliseconds pause : {300ms, 100ms, 60ms}) {
    for (const std::size_t every : {1u, 2u}) out.push_back({.every = every, .pause = pause});
  }
  for (const std::chrono::milliseconds cost : {100ms, 60ms}) out.push_back({.cost = cost});
  return out;
}

void BusyResolumeCases::play(std::vector<TimedAct> acts) {
  // A stable sort keeps acts that share a time in list order; in check_two_controls_at_once a tap
  // at 100 ms therefore runs after the drag move listed for 100 ms. Each act sleeps until its time
  // counted from `began`, so an act that blocks does not shift the schedule, and acts whose time
  // has already passed run back to back.
  std::stable_sort(acts.begin(), acts.end(), [](const TimedAct& a, const TimedAct& b) { return a.at < b.at; });
  const auto began = Clock::now();
  for (const TimedAct& act : acts) {
    std::this_thread::sleep_until(began + act.at);
    act.act();
  }
}

std::vector<double> BusyResolumeCases::fresh_drag() {
  // With fresh_ below 0.5, the first drag has base 0.55 + 0.0001 = 0.5501 and moves through 0.5601
  // … 0.8501; otherwise it runs from 0.0601 to 0.3501. The drags_ offset makes each of up to 50
  // drags use values no earlier drag used.
  const double base = (fresh_ < 0.5 ? 0.55 : 0.05) + 0.0001 * (++drags_ % 50);
  std::vector<double> values;
  for (int k = 1; k <= kDragMoves; ++k) values.push_back(base + 0.01 * k);
  return values;
}

std::vector<BusyResolumeCases::TimedAct> BusyResolumeCases::drag_of(const std::vector<double>& values) {
  std::vector<TimedAct> acts;
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Move k is at k × 25 ms and captures its value by copy. A failing ASSERT_TRUE inside the
    // lambda returns only from the lambda, so the test fails but play goes on with the later
    // moves.
    acts.push_back({kDragStep * static_cast<int>(k), [this, value = values[k]] {
                      ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
                    }});
  }
  return acts;
}

void BusyResolumeCases::be_busy(const Busy& busy) {
  // All three settings are written on every call, zero ones included, so nothing from an earlier
  // case carries over. first_round_only is not passed to the fake; check_drag handles it by
  // lifting the pause itself.
  fake_.set_apply_delay(busy.delay);
  fake_.set_apply_cost(busy.cost);
  fake_.set_apply_pause(busy.every, busy.pause);
}

void BusyResolumeCases::at_ease() {
  fake_.set_apply_delay(0ms);
  fake_.set_apply_cost(0us);
  fake_.set_apply_pause(0, 0ms);
  // Undoes unreport_client_writes from the muted-copy and unreported-set cases, and the next line
  // restores the echo setting that check_lessons_forgotten switches off.
  fake_.report_client_writes();
  fake_.set_echo_triggers(mode_.echo_triggers);
}

const std::vector<std::int64_t>& BusyResolumeCases::stutter_on(std::size_t copies) {
  // Three copies reuse the session's own Stutter in retrigger_; any other count takes a Stutter
  // from triggers_on.
  return copies == retrigger_.size() ? retrigger_ : triggers_on(copies);
}

// --- A round applied in parts --------------------------------------------------------------------------------

void BusyResolumeCases::check_taps_in_parts(std::size_t copies) {
  // Runs one tap case for each of the eight ways from rounds_in_parts.
  for (const Busy& busy : rounds_in_parts()) check_tap_in_parts(copies, busy);
}

void BusyResolumeCases::check_tap_in_parts(std::size_t copies, const Busy& busy) {
  SCOPED_TRACE(fmt::format("a tap on copy 0 of {}, {}", copies, describe(busy)));
  const std::vector<std::int64_t> ids = stutter_on(copies);
  ASSERT_EQ(ids.size(), copies);
  // The guard is made before anything is changed, so at_ease runs even when the prompt move or the
  // tap fails.
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  be_busy(busy);
  fake_.clear_records();
  ASSERT_TRUE(fake_.trigger_parameter(ids[0]));
  // The quiet window grows with the longest hold-back, e.g. 300 ms for parts 300 ms apart, so a
  // write the fake is still holding cannot arrive after the count is taken.
  ASSERT_TRUE(quiet(quiet_after(busy.lateness()))) << "the program never stopped firing; " << recent_traffic();
  EXPECT_EQ(fires(ids), one_fire_each_but_copy_0(copies)) << "the program's triggers to each copy\n" << recent_traffic();
}

void BusyResolumeCases::check_drags_in_parts() {
  // Lateness here is max(100, 0, 1000) = 1000 ms. Parts of one write 100 ms apart apply to the
  // first round only, because the first move lifts the pause afterwards.
  check_drag({.every = 1, .pause = 100ms, .first_round_only = true, .delay = 1000ms});
  for (const std::chrono::milliseconds cost : {100ms, 60ms}) check_drag({.cost = cost});
}

void BusyResolumeCases::check_drag(const Busy& busy) {
  SCOPED_TRACE(fmt::format("a drag of copy 0, {}", describe(busy)));
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  be_busy(busy);
  fake_.clear_records();
  const std::vector<double> values = fresh_drag();
  std::vector<TimedAct> acts = drag_of(values);
  if (busy.first_round_only) {
    // This replaces the first move. It blocks play for up to 30 s until copies 1 and 2 have each
    // been written once, then removes the pause so later rounds land as they come. The moves that
    // fell due meanwhile then run back to back.
    acts.front().act = [this, value = values.front()] {
      ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
      // Once the first round is read, the rest lands as it comes.
      const bool read = wait_until([&] { return writes_to(radius_[1]) > 0 && writes_to(radius_[2]) > 0; }, 30s);
      fake_.set_apply_pause(0, 0ms);
      // EXPECT rather than ASSERT, so the drag still plays out and the case still ends quiet.
      EXPECT_TRUE(read) << "no round followed the drag's first move\n" << recent_traffic();
    };
  }
  play(std::move(acts));
  ASSERT_TRUE(quiet(quiet_after(busy.lateness()))) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(radius_, values.back())) << values_of(radius_) << ", not " << values.back() << "\n" << recent_traffic();
  // Copy 0 is moved only by the user, so any program write to it counts as a failure.
  EXPECT_EQ(writes_to(radius_[0]), 0u) << "the dragged copy was written\n" << recent_traffic();
}

// --- A copy that never reports -------------------------------------------------------------------------------

void BusyResolumeCases::check_muted_copies() {
  // The muted copy is the last of three (index 2) and index 5 of eight.
  check_muted_copy(3, 2);
  check_muted_copy(8, 5);
}

void BusyResolumeCases::check_muted_copy(std::size_t copies, std::size_t muted) {
  SCOPED_TRACE(fmt::format("a tap on copy 0 of {}, copy {} never reporting", copies, muted));
  const std::vector<std::int64_t> ids = stutter_on(copies);
  ASSERT_EQ(ids.size(), copies);
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  // Only the muted copy's writes go unreported; there is no delay, so the quiet window below needs
  // no extra time.
  fake_.unreport_client_writes(ids[muted]);
  fake_.clear_records();
  ASSERT_TRUE(fake_.trigger_parameter(ids[0]));
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped firing; " << recent_traffic();
  EXPECT_EQ(fires(ids), one_fire_each_but_copy_0(copies)) << "the program's triggers to each copy\n" << recent_traffic();
}

void BusyResolumeCases::check_tap_as_copy_removed() {
  SCOPED_TRACE("a tap on copy 0 as copy 2's Stutter is taken away, every write 300 ms late");
  // Three effect ids, one per copy; effects[2] is the one removed from layers_[2].
  const std::vector<std::int64_t> effects = copies(stutter_);
  ASSERT_EQ(effects.size(), 3u);
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  be_busy({.delay = 300ms});
  fake_.clear_records();
  // The removal follows the tap at once, while the program's triggers are still being held back
  // 300 ms.
  ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
  ASSERT_TRUE(fake_.user_remove_effect(layer_path(layers_[2]), effects[2]));
  ASSERT_TRUE(quiet(quiet_after(300ms))) << "the program never stopped firing; " << recent_traffic();
  // Without ids, fires counts every copy, copy 0 included. Copy 1 must fire exactly once, and no
  // copy may fire more than once, whether or not copy 2 was reached before it was removed.
  const std::vector<std::size_t> fired = fires();
  EXPECT_EQ(fired[1], 1u) << "copy 1's fires\n" << recent_traffic();
  for (std::size_t copy = 0; copy < fired.size(); ++copy) {
    EXPECT_LE(fired[copy], 1u) << "copy " << copy << " fired more often than tapped\n" << recent_traffic();
  }
}

void BusyResolumeCases::check_drag_as_copy_removed() {
  SCOPED_TRACE("a drag of copy 0, copy 2's Blur taken away at its second move, every write a second late");
  const std::vector<std::int64_t> effects = copies(blur_);
  ASSERT_EQ(effects.size(), 3u);
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  be_busy({.delay = 1000ms});
  fake_.clear_records();
  const std::vector<double> values = fresh_drag();
  std::vector<TimedAct> acts = drag_of(values);
  // The move due at 25 ms is replaced by the same move plus the removal, both in one act.
  acts[1].act = [this, value = values[1], effect = effects[2]] {
    ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
    ASSERT_TRUE(fake_.user_remove_effect(layer_path(layers_[2]), effect));
  };
  play(std::move(acts));
  ASSERT_TRUE(quiet(quiet_after(1000ms))) << "the program never stopped writing; " << recent_traffic();
  // Only copies 0 and 1 are checked, since copy 2's Blur is gone.
  const std::vector<std::int64_t> left(radius_.begin(), radius_.begin() + 2);
  EXPECT_TRUE(all_hold(left, values.back())) << values_of(left) << ", not " << values.back() << "\n" << recent_traffic();
  EXPECT_EQ(writes_to(radius_[0]), 0u) << "the dragged copy was written\n" << recent_traffic();
}

// --- Two Controls at once ------------------------------------------------------------------------------------

void BusyResolumeCases::check_two_controls_at_once() {
  SCOPED_TRACE("a drag of the range and eight taps on the Stutter at once, each write 60 ms after the one before");
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  be_busy({.cost = 60ms});
  fake_.clear_records();
  const std::vector<double> values = fresh_drag();
  std::vector<TimedAct> acts = drag_of(values);
  // Taps at 0, 100 … 700 ms fall inside the 725 ms drag; each one lands on a drag move's time (100
  // ms = 4 × 25 ms) and runs after that move.
  for (int tap = 0; tap < 8; ++tap) {
    acts.push_back({100ms * tap, [this] { ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0])); }});
  }
  play(std::move(acts));
  ASSERT_TRUE(quiet(quiet_after(60ms))) << "the program never stopped writing; " << recent_traffic(60);
  // Copy 0 is tapped by the user and never fired by the program; copies 1 and 2 each owe one fire
  // per tap, 8 in all.
  EXPECT_EQ(fires(), (std::vector<std::size_t>{0, 8, 8})) << "the program's triggers to each copy\n" << recent_traffic(60);
  EXPECT_TRUE(all_hold(radius_, values.back())) << values_of(radius_) << ", not " << values.back() << "\n" << recent_traffic(60);
  EXPECT_EQ(writes_to(radius_[0]), 0u) << "the dragged copy was written\n" << recent_traffic(60);
}

// --- What the session showed before --------------------------------------------------------------------------

void BusyResolumeCases::check_lessons_forgotten() {
  SCOPED_TRACE("triggers never reported, then reported half a second late, then at once");
  const std::vector<std::int64_t> two = triggers_on(2);
  ASSERT_EQ(two.size(), 2u);
  OnExit ease{[this] { at_ease(); }};
  // Echo is turned off before the prompt move, so the three taps 300 ms apart below are applied
  // but never reported. This phase only has to end quiet; its fires are not counted, because each
  // later round calls clear_records.
  fake_.set_echo_triggers(false);
  prompt_move();
  for (int tap = 0; tap < 3; ++tap) {
    if (tap > 0) std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
  }
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped firing; " << recent_traffic();
  prompt_move();

  fake_.set_echo_triggers(true);
  // The second Stutter is then tapped with echo on, first 500 ms late and then at once. Each round
  // sets only the delay directly; at_ease clears it afterwards.
  for (const std::chrono::milliseconds lateness : {500ms, 0ms}) {
    SCOPED_TRACE(fmt::format("a tap on copy 0 of two, triggers reported {} ms late", lateness.count()));
    fake_.set_apply_delay(lateness);
    fake_.clear_records();
    ASSERT_TRUE(fake_.trigger_parameter(two[0]));
    ASSERT_TRUE(quiet(quiet_after(lateness))) << "the program never stopped firing; " << recent_traffic();
    EXPECT_EQ(fires(two), one_fire_each_but_copy_0(2)) << "the program's triggers to each copy\n" << recent_traffic();
  }
}

// --- One set never reported ----------------------------------------------------------------------------------

void BusyResolumeCases::check_set_never_reported() {
  SCOPED_TRACE("copy 1's next set never reported: copy 0 to 0.4 and 0.7, then copy 1 to 0.4");
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  // Only copy 1's next write goes unreported; later writes are reported again.
  fake_.unreport_client_writes(radius_[1], 1);
  fake_.clear_records();
  ASSERT_TRUE(fake_.change_parameter(radius_[0], 0.4));
  // Only copies 0 and 2 can be seen to reach 0.4, because copy 1's 0.4 is applied but never
  // reported.
  ASSERT_TRUE(wait_until([&] { return all_hold({radius_[0], radius_[2]}, 0.4); }, 30s)) << values_of(radius_);
  // Exactly one set must have been applied to copy 1 before the case goes on.
  ASSERT_EQ(fake_.client_sets_applied(radius_[1]).size(), 1u) << "copy 1 never got the set it leaves unreported\n"
                                                              << recent_traffic();
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  ASSERT_TRUE(fake_.change_parameter(radius_[0], 0.7));
  ASSERT_TRUE(wait_until([&] { return all_hold(radius_, 0.7); }, 30s)) << values_of(radius_);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  // The user's move of copy 1 to 0.4 is the same value as the set to copy 1 that was never
  // reported, and it must still reach every copy.
  ASSERT_TRUE(fake_.change_parameter(radius_[1], 0.4));
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(radius_, 0.4)) << values_of(radius_) << ", not 0.4 on every copy\n" << recent_traffic();
}

// --- A switch flicked back -----------------------------------------------------------------------------------

void BusyResolumeCases::check_switch_flicked_back() {
  // Runs the case with copy 1 flicked off and on again 50 ms apart, then 150 ms apart.
  for (const std::chrono::milliseconds apart : {50ms, 150ms}) check_switch_flicked_back(apart);
}

void BusyResolumeCases::check_switch_flicked_back(std::chrono::milliseconds apart) {
  SCOPED_TRACE(fmt::format("copy 0 of two turned on, then copy 1 off and on {} ms apart", apart.count()));
  const std::vector<std::int64_t> two = switches_on(2);
  ASSERT_EQ(two.size(), 2u);
  OnExit ease{[this] { at_ease(); }};
  prompt_move();
  // Both copies must start off; if not, copy 0 is turned off and the case waits for the program to
  // follow and go quiet before the records are cleared.
  if (!all_hold(two, false)) {
    ASSERT_TRUE(fake_.change_parameter(two[0], false));
    ASSERT_TRUE(wait_until([&] { return all_hold(two, false); }, 30s)) << values_of(two);
    ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
  }
  fake_.clear_records();
  ASSERT_TRUE(fake_.change_parameter(two[0], true));
  ASSERT_TRUE(wait_until([&] { return all_hold(two, true); }, 30s)) << values_of(two);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  // Copy 1 goes off and back on within `apart`, before the program's response to the off need have
  // settled.
  ASSERT_TRUE(fake_.change_parameter(two[1], false));
  std::this_thread::sleep_for(apart);
  ASSERT_TRUE(fake_.change_parameter(two[1], true));
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(two, true)) << values_of(two) << ", not on on both copies\n" << recent_traffic();
}

}  // namespace ovrel::test
