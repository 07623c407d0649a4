/*
 * Drives scenarios in which the fake answers late, stalls or stays silent, and checks that the
 * program keeps the copies of a parameter in step without writing over the user. Each case calls
 * prompt_move, clears the fake's records and sets a delay or stall. It then makes timed moves and
 * taps on copies, waits for quiet, and compares the resulting values, sent writes and trigger
 * fires with what the user's actions call for. Several cases clear the delay before asserting, so
 * a failure leaves the fake prompt for the next case. long_session plays seeded random phases and
 * also watches the echo ledger and resident memory.
 */
#include "support/lateness_cases.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "services/service_context.h"

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// busy_once keeps the fake 2000 ms late for 5 s in all: moves and a tap come in the first second
// or so, then it waits until the 5 s mark.
constexpr auto kBusyFor = 5s;
constexpr auto kBusyLateness = 2000ms;

// Drawn from [low, high] the same way everywhere, whatever the library's distributions do.
std::int64_t draw(std::mt19937_64& rng, std::int64_t low, std::int64_t high) {
  // Takes the raw engine output modulo the span. For low 250 and high 700 the span is 451, so
  // results fall in 250..700 inclusive. Avoiding library distributions keeps a seed's sequence the
  // same everywhere.
  return low + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(high - low + 1));
}

// /proc/self/statm gives total and resident size in pages; the second field times the page size
// gives resident bytes. If the file cannot be read, both stay 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void expect_fires(const std::vector<std::size_t>& fired, const std::vector<std::size_t>& expected, const std::string& traffic) {
  EXPECT_EQ(fired, expected) << "the program's triggers to each copy against what the user's taps owe it\n" << traffic;
}

}  // namespace

// Builds a name such as ReportsHeld1500ms for traces; any kind other than the first two is named
// Stalled.
std::string name_of(const Lateness& lateness) {
  const char* kind = lateness.kind == Lateness::ReportsHeld  ? "ReportsHeld"
                     : lateness.kind == Lateness::AppliedLate ? "AppliedLate"
                                                              : "Stalled";
  return fmt::format("{}{}ms", kind, lateness.amount.count());
}

void LatenessCases::busy_once() {
  SCOPED_TRACE("Resolume busy once");
  prompt_move();
  fake_.set_apply_delay(kBusyLateness);
  const auto began = Clock::now();
  // Nudging fresh_ makes the moves differ from any value the copies already hold; ten moves of
  // copy 0 follow 100 ms apart.
  fresh_ += 0.0137;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(fake_.change_parameter(radius_[0], fresh_ + 0.001 * i));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
  std::this_thread::sleep_for(300ms);
  const bj::value on = value_of(bypassed_[0]);
  // Flips the switch from what copy 0 reports; anything other than a true boolean counts as off,
  // so it is then set to true.
  ASSERT_TRUE(fake_.change_parameter(bypassed_[0], !(on.is_bool() && on.get_bool())));
  std::this_thread::sleep_until(began + kBusyFor);
  fake_.set_apply_delay(0ms);
  ASSERT_TRUE(quiet(quiet_after(kBusyLateness))) << recent_traffic();
}

// The case sleeps until 200 ms past the end of the silence and then requires only quiet, so it
// checks that the program settles, whether the writes were applied or dropped.
void LatenessCases::silent_stall(std::chrono::milliseconds duration, bool applied) {
  SCOPED_TRACE(fmt::format("nothing reported for {} s, writes {}", duration.count() / 1000, applied ? "applied" : "dropped"));
  prompt_move();
  fake_.silence_clients(duration, applied);
  const auto began = Clock::now();
  // What the program sends as the silence begins goes unreported.
  fresh_ += 0.0137;
  ASSERT_TRUE(fake_.change_parameter(radius_[0], fresh_));
  ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
  std::this_thread::sleep_until(began + duration + 200ms);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
}

// change.ids is a pointer to a member vector of ids, resolved on this object. Every copy is first
// brought to from. Then copy 0 moves to to, copy 1 moves back to from 300 ms later, and copy 1
// moves to to after second_gap. Every copy must end on to, and no set to copy 1 may be sent after
// the count taken just before that last move.
void LatenessCases::check_switch_back(const SwitchBack& change, std::chrono::milliseconds second_gap) {
  SCOPED_TRACE(fmt::format("{}, switched back after {} ms", change.name, second_gap.count()));
  const std::vector<std::int64_t>& ids = this->*change.ids;
  prompt_move();
  ASSERT_TRUE(fake_.change_parameter(ids[0], change.from));
  ASSERT_TRUE(wait_until([&] { return all_hold(ids, change.from); }, 30s)) << values_of(ids);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
  fake_.clear_records();
  ASSERT_TRUE(fake_.change_parameter(ids[0], change.to));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(fake_.change_parameter(ids[1], change.from));
  std::this_thread::sleep_for(second_gap);
  const std::size_t before = sent_writes().size();
  ASSERT_TRUE(fake_.change_parameter(ids[1], change.to));
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(ids, change.to)) << values_of(ids);
  const std::vector<SentWrite> writes = sent_writes();
  std::size_t after = 0;
  // Counts sets to copy 1 among writes sent after before; each bool adds 0 or 1.
  for (std::size_t i = before; i < writes.size(); ++i) after += writes[i].param == ids[1] && writes[i].action == "set";
  EXPECT_EQ(after, 0u) << "copy 1 written after the user's last move of it";
}

void LatenessCases::check_knob() {
  SCOPED_TRACE("a knob turned on copy 0");
  prompt_move();
  fake_.clear_records();
  // A static counter shifts the base by 0.0001 per run, cycling every 50 runs, so repeated runs
  // use values the copies do not already hold. The third run starts at 0.1003 and steps by 0.007
  // up to 0.8003.
  static int runs = 0;
  const double base = 0.1 + 0.0001 * (++runs % 50);
  std::size_t reached = 0;
  for (int i = 1; i <= 100; ++i) {
    const double value = base + 0.007 * i;
    ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
    // Each step waits up to 10 s for copies 1 and 2 to match. A miss is counted rather than
    // asserted, so the case goes on and reports how many steps arrived.
    if (wait_until([&] { return all_hold({radius_[1], radius_[2]}, value); }, 10s)) ++reached;
  }
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
  EXPECT_EQ(reached, 100u) << "moves that reached the other copies";
  // Copy 0 is moved only by the user, so any write to it counts as writing over the knob.
  EXPECT_EQ(writes_to(radius_[0]), 0u) << "the knob's own copy was written";
}

void LatenessCases::check_taps_in_turn(const std::vector<std::size_t>& copies, std::chrono::milliseconds apart,
                                       const std::vector<std::chrono::milliseconds>& offsets, std::size_t taps,
                                       std::chrono::milliseconds lateness, std::size_t allowance) {
  SCOPED_TRACE(fmt::format("taps in turn on {} copies, {} ms apart", copies.size(), apart.count()));
  prompt_move();
  fake_.clear_records();
  std::vector<std::size_t> expected(retrigger_.size(), 0);
  // first names the first tapped copy only when its trigger starts unburdened; it is passed on to
  // expect_fires_for_taps.
  const std::optional<std::size_t> first = unburdened(retrigger_[copies[0]]) ? std::optional(copies[0]) : std::nullopt;
  // A silence may have left the program's triggers awaited for good.
  const bool all_unburdened =
      std::all_of(retrigger_.begin(), retrigger_.end(), [&](std::int64_t id) { return unburdened(id); });
  auto next = Clock::now();
  for (std::size_t k = 0; k < taps; ++k) {
    std::this_thread::sleep_until(next);
    const std::size_t copy = copies[k % copies.size()];
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[copy]));
    // Each tap is owed once by every copy but the tapped one. With three copies, six taps rotating
    // over copies {0, 1} owe {3, 3, 6}.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += i != copy;
    // next grows from the planned time, not from when the tap happened, so the spacing does not
    // drift with the time a trigger call takes.
    next += apart + (offsets.empty() ? 0ms : offsets[k % offsets.size()]);
  }
  ASSERT_TRUE(quiet(quiet_after(lateness))) << "the program never stopped firing; " << recent_traffic();
  const std::vector<std::size_t> fired = fires();
  // Otherwise expect_fires_for_taps judges the fires. With echoed triggers and every trigger
  // unburdened, each copy must fire at least as often as it is owed and at most allowance times
  // more.
  if (!mode_.echo_triggers || !all_unburdened) {
    expect_fires_for_taps(fired, expected, first, recent_traffic(), all_unburdened);
    return;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(fired[i], expected[i]) << "copy " << i << ": taps that never reached it";
    EXPECT_LE(fired[i], expected[i] + allowance) << "copy " << i << ": fired more often than tapped";
  }
}

void LatenessCases::check_prompt_cases() {
  // Each switch-back runs for both gaps, the switch before the value, followed by the knob and two
  // tap rotations that leave lateness and allowance at their defaults.
  const SwitchBack switches[] = {{"on and off", &LatenessCases::bypassed_, false, true},
                                 {"a value", &LatenessCases::radius_, 0.3, 0.6}};
  for (const std::chrono::milliseconds gap : {300ms, 1000ms}) {
    for (const SwitchBack& change : switches) check_switch_back(change, gap);
  }
  check_knob();
  check_taps_in_turn({0, 1, 2}, 600ms, {}, 6);
  check_taps_in_turn({0, 1}, 1000ms, {}, 6);
}

void LatenessCases::check_late_drag(const Lateness& lateness, bool move_copy_1) {
  SCOPED_TRACE(name_of(lateness) + (move_copy_1 ? ", copy 1 moved before the backlog lands" : ""));
  prompt_move();
  // Resolume a second late first: that is all the program has seen.
  fake_.set_apply_delay(1000ms);
  // After a first move with the fake 1 s late, traffic goes quiet and the records are cleared. The
  // chosen lateness is then applied, and copy 0 is dragged through 30 values 100 ms apart.
  fresh_ += 0.0137;
  const double seen = fresh_;
  ASSERT_TRUE(fake_.change_parameter(radius_[0], seen));
  ASSERT_TRUE(wait_until([&] { return all_hold(radius_, seen); }, 30s)) << values_of(radius_);
  fake_.set_apply_delay(0ms);
  ASSERT_TRUE(quiet(quiet_after(1000ms))) << recent_traffic();
  fake_.clear_records();

  switch (lateness.kind) {
    case Lateness::ReportsHeld:
      fake_.hold_client_reports(lateness.amount, 4500ms);
      break;
    case Lateness::AppliedLate:
      fake_.set_apply_delay(lateness.amount);
      break;
    case Lateness::Stalled:
      fake_.stall_applying(lateness.amount);
      break;
  }
  // base lies on the far side of 0.5 from seen, so no drag value equals it. From seen 0.3 the drag
  // runs 0.56 to 0.85.
  const double base = seen < 0.5 ? 0.55 : 0.05;
  const auto began = Clock::now();
  double last = 0;
  for (int k = 1; k <= 30; ++k) {
    std::this_thread::sleep_until(began + 100ms * (k - 1));
    last = base + 0.01 * k;
    ASSERT_TRUE(fake_.change_parameter(radius_[0], last));
  }
  // moved lies 0.0123 below base, under every drag value, so it cannot be mistaken for one.
  const double moved = base - 0.0123;
  if (move_copy_1) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fake_.change_parameter(radius_[1], moved));
    last = moved;
  }
  // A stalled Resolume is prompt again once its backlog is applied; the others stay that late.
  const auto still_late = lateness.kind == Lateness::Stalled ? 0ms : lateness.amount;
  // The wait for quiet is allowed the lateness in whole seconds plus 60 s. The delay is cleared
  // before asserting, so a failure leaves the fake prompt.
  const bool done = quiet(quiet_after(still_late), std::chrono::duration_cast<std::chrono::seconds>(lateness.amount) + 60s);
  fake_.set_apply_delay(0ms);
  ASSERT_TRUE(done) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(radius_, last)) << values_of(radius_) << ", not " << last;

  // Copy 0 is dragged by the user; the only set it may receive is moved, the user's value for copy
  // 1.
  for (double value : sets_to(radius_[0])) {
    EXPECT_TRUE(same(value, moved)) << value << ": a value of the drag set on the dragged copy";
  }
  // On every copy, what the program sent and what Resolume applied only goes forward through the drag,
  // and after the user's move of copy 1 only that move.
  const auto forward_only = [&](const std::vector<double>& values, const std::string& what) {
    // highest starts at -1, below any radius value, so the first value always passes. Values equal
    // to moved mark the user's move and are skipped rather than compared.
    double highest = -1;
    bool after_move = false;
    for (double value : values) {
      if (move_copy_1 && same(value, moved)) {
        after_move = true;
        continue;
      }
      EXPECT_FALSE(after_move) << what << ": " << value << " of the drag after the user's move";
      EXPECT_GT(value, highest) << what << ": moved back to " << value;
      highest = std::max(highest, value);
    }
  };
  for (std::size_t copy = 1; copy < radius_.size(); ++copy) {
    forward_only(sets_to(radius_[copy]), fmt::format("sets to copy {}", copy));
    std::vector<double> applied;
    for (const bj::value& value : fake_.client_sets_applied(radius_[copy])) applied.push_back(value.to_number<double>());
    forward_only(applied, fmt::format("applied to copy {}", copy));
  }
}

std::vector<MovesMeetingWrites> LatenessCases::moves_meeting_writes(std::chrono::milliseconds lateness) {
  // Where every copy starts, then the values the moves name 1 (a) and 2 (b), ...
  static const MovedParameter kSwitch{"the switch", &LatenessCases::bypassed_, {false, true, false}};
  static const MovedParameter kValue{"a value", &LatenessCases::radius_, {0.45, 0.2, 0.7}};
  static const MovedParameter kKnob{"a knob", &LatenessCases::radius_, {0.45, 0.6, 0.7, 0.8, 0.9, 1.0}};
  static const MovedParameter kOption{"an option", &LatenessCases::quality_, {"Medium", "High", "Low"}};
  std::vector<MovesMeetingWrites> out;
  for (const MovedParameter* p : {&kSwitch, &kValue}) {
    // With zero lateness the switch and the value get one sequence each, and the knob and option
    // sequences are left out.
    if (lateness == 0ms) {
      out.push_back({"copy 1 moved off the program's write just echoed and back", p, {{0, 1}, {1, 2, 0ms, true}, {1, 1, 100ms}}, 1});
      continue;
    }
    out.push_back({"copy 0 to a and b, copy 1 to a", p, {{0, 1}, {0, 2, 300ms}, {1, 1, 300ms}}, 1, std::nullopt, false, true});
    out.push_back({"copies 0 and 1 to a, then both to b", p, {{0, 1}, {1, 1, 120ms}, {0, 2, 120ms}, {1, 2, 120ms}}, 2,
                   std::nullopt, true});
    out.push_back({"copy 0 to a and b, then copy 1 to a and b", p, {{0, 1}, {0, 2, 150ms}, {1, 1, 150ms}, {1, 2, 150ms}}, 2});
    out.push_back({"copy 1 to b once it holds a, and back to a", p, {{0, 1}, {1, 2, 0ms, true}, {1, 1, 500ms}}, 1});
  }
  if (lateness > 0ms) {
    // Copy 1 set to the value on its way there reads as that write: the writes before it, landing after,
    // read as moves of copy 1 and reach copy 0, and the copies end on that value all the same.
    out.push_back({"copy 0 turned up, copy 1 set to its end by hand", &kKnob,
                   {{0, 1}, {0, 2, 150ms}, {0, 3, 150ms}, {0, 4, 150ms}, {0, 5, 150ms}, {1, 5, 300ms}}, 5});
    out.push_back({"copy 0 to High and Low, copy 1 to Low", &kOption, {{0, 1}, {0, 2, 150ms}, {1, 2, 300ms}}, 2});
  }
  return out;
}

// The trace spells out the moves. For the switch's first late sequence it reads: copy 0 to true,
// copy 0 to false 300 ms after, copy 1 to true 300 ms after.
void LatenessCases::check_moves(const MovesMeetingWrites& sequence, std::chrono::milliseconds lateness) {
  const MovedParameter& parameter = *sequence.parameter;
  const std::vector<std::int64_t>& ids = this->*parameter.ids;
  std::string moves;
  for (const Move& move : sequence.moves) {
    moves += fmt::format("{}copy {} to {}", moves.empty() ? "" : ", ", move.copy, bj::serialize(parameter.values[move.value]));
    if (move.gap > 0ms) moves += fmt::format(" {} ms after{}", move.gap.count(), move.once_landed ? " it landed" : "");
    else if (move.once_landed) moves += " once it landed";
  }
  SCOPED_TRACE(fmt::format("{}, {} ms late: {} ({})", parameter.name, lateness.count(), sequence.name, moves));
  // A case that gives up half way leaves Resolume prompt for the next.
  struct Prompt {
    testing::FakeResolume& fake;
    ~Prompt() { fake.set_apply_delay(0ms); }
  } prompt{fake_};
  fake_.set_apply_delay(0ms);
  prompt_move();
  const bj::value& start = parameter.values[0];
  ASSERT_TRUE(fake_.change_parameter(ids[0], start));
  ASSERT_TRUE(wait_until([&] { return all_hold(ids, start); }, 30s)) << values_of(ids);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
  fake_.set_apply_delay(lateness);
  fake_.clear_records();

  std::size_t before_last = 0;
  auto at = Clock::now();
  for (std::size_t k = 0; k < sequence.moves.size(); ++k) {
    const Move& move = sequence.moves[k];
    // A once_landed move waits for the previous move's value to show on the copy about to be
    // moved, then restarts the clock from that moment, so its gap counts from the landing.
    if (move.once_landed && k > 0) {
      const bj::value& landed = parameter.values[sequence.moves[k - 1].value];
      ASSERT_TRUE(wait_until([&] { return same(value_of(ids[move.copy]), landed); }, 30s))
          << "the program's write never landed on copy " << move.copy << ": " << values_of(ids) << "\n" << recent_traffic();
      at = Clock::now();
    }
    at += move.gap;
    std::this_thread::sleep_until(at);
    // The number of writes sent just before the last move marks where the last_copy_steady check
    // begins.
    if (k + 1 == sequence.moves.size()) before_last = sent_writes().size();
    ASSERT_TRUE(fake_.change_parameter(ids[move.copy], parameter.values[move.value]));
  }
  ASSERT_TRUE(quiet(quiet_after(lateness))) << "the program never stopped writing; " << recent_traffic();

  const bj::value& last = parameter.values[sequence.ends];
  // When a sequence may meet a write on its way, any shared value from the list is accepted;
  // otherwise every copy must hold the value at index ends.
  if (sequence.meets_a_write_on_its_way) {
    const bool together = std::any_of(parameter.values.begin(), parameter.values.end(),
                                      [&](const bj::value& value) { return all_hold(ids, value); });
    EXPECT_TRUE(together) << values_of(ids) << ": the copies ended apart\n" << recent_traffic();
  } else {
    EXPECT_TRUE(all_hold(ids, last)) << values_of(ids) << ", not " << bj::serialize(last) << " on every copy\n"
                                     << recent_traffic();
  }
  const std::vector<SentWrite> writes = sent_writes();
  // Serialized values of the sets sent to one copy, from a given index of the write log onwards.
  const auto writes_of = [&](std::size_t copy, std::size_t from) {
    std::vector<std::string> values;
    for (std::size_t i = from; i < writes.size(); ++i) {
      if (writes[i].param == ids[copy] && writes[i].action == "set") values.push_back(bj::serialize(writes[i].value));
    }
    return values;
  };
  if (sequence.never_written) {
    const std::vector<std::string> written = writes_of(*sequence.never_written, 0);
    EXPECT_TRUE(written.empty()) << "copy " << *sequence.never_written << ", moved by the user alone, was set to "
                                 << fmt::format("{}", fmt::join(written, ", ")) << "\n" << recent_traffic();
  }
  if (sequence.last_copy_steady) {
    const std::size_t copy = sequence.moves.back().copy;
    const std::vector<std::string> written = writes_of(copy, before_last);
    EXPECT_TRUE(written.empty()) << "copy " << copy << " was set to " << fmt::format("{}", fmt::join(written, ", "))
                                 << " after the user's last move of it\n" << recent_traffic();
  }
}

void LatenessCases::check_moves_meeting_writes(std::chrono::milliseconds lateness) {
  for (const MovesMeetingWrites& sequence : moves_meeting_writes(lateness)) check_moves(sequence, lateness);
}

void LatenessCases::check_taps_during_stall(std::chrono::milliseconds stall, const std::vector<std::size_t>& tapped) {
  SCOPED_TRACE(fmt::format("taps on copies {} during a stall of {} s", fmt::join(tapped, " and "), stall.count() / 1000));
  fake_.set_apply_delay(0ms);
  prompt_move();
  fake_.clear_records();
  // Taps land 2 s apart while the fake applies nothing. Each tap is owed once by every other copy,
  // and once the stall ends the fires must match exactly, with no allowance.
  fake_.stall_applying(stall);
  const auto began = Clock::now();
  std::vector<std::size_t> expected(retrigger_.size(), 0);
  for (std::size_t k = 0; k < tapped.size(); ++k) {
    if (k > 0) std::this_thread::sleep_for(2s);
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[tapped[k]]));
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += i != tapped[k];
  }
  // The backlog is applied, and its triggers reported, as the stall ends.
  std::this_thread::sleep_until(began + stall);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped firing; " << recent_traffic();
  expect_fires(fires(), expected, recent_traffic());
}

void LatenessCases::check_chord(const std::vector<std::size_t>& chord) {
  SCOPED_TRACE(fmt::format("a tap on copy 0 of four, a second later copies {} at once", fmt::join(chord, " and ")));
  const std::vector<std::int64_t> four = triggers_on(4);
  ASSERT_EQ(four.size(), 4u);
  fake_.set_apply_delay(0ms);
  prompt_move();
  fake_.clear_records();
  // Copy 0 is tapped alone, so it starts owing 0 while copies 1 to 3 owe 1. Each chord tap then
  // adds one to every other copy, so chord {1, 2} gives {2, 2, 2, 3}.
  std::vector<std::size_t> expected(four.size(), 1);
  expected[0] = 0;
  const std::optional<std::size_t> first = unburdened(four[0]) ? std::optional<std::size_t>(0) : std::nullopt;
  const bool all_unburdened = std::all_of(four.begin(), four.end(), [&](std::int64_t id) { return unburdened(id); });
  ASSERT_TRUE(fake_.trigger_parameter(four[0]));
  std::this_thread::sleep_for(1s);
  for (const std::size_t copy : chord) ASSERT_TRUE(fake_.trigger_parameter(four[copy]));
  for (const std::size_t copy : chord) {
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += i != copy;
  }
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped firing; " << recent_traffic();
  expect_fires_for_taps(fires(four), expected, first, recent_traffic(), all_unburdened);
}

void LatenessCases::check_lone_tap(std::uint64_t seed) {
  SCOPED_TRACE(fmt::format("a tap on one of two copies, each write 300 to 2500 ms late, seed {}", seed));
  const std::vector<std::int64_t> two = triggers_on(2);
  ASSERT_EQ(two.size(), 2u);
  fake_.set_apply_delay(0ms);
  prompt_move();
  // Each write is applied at a seeded random lateness of 300 to 2500 ms. After one tap on copy 0,
  // only copy 1 may fire, and only once. The random lateness is cleared before asserting.
  fake_.set_apply_lateness(300ms, 2500ms, seed);
  fake_.clear_records();
  ASSERT_TRUE(fake_.trigger_parameter(two[0]));
  const bool done = quiet(quiet_after(2500ms));
  fake_.set_apply_lateness(0ms, 0ms, 0);
  ASSERT_TRUE(done) << "the program never stopped firing; " << recent_traffic();
  expect_fires(fires(two), {0, 1}, recent_traffic());
}

void LatenessCases::long_session(std::uint64_t seed, int phases) {
  // The seed is printed and recorded as a test property, so a failing session can be replayed with
  // it.
  std::printf("long session, seed %llu\n", static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  EchoLedger& ledger = *state_->services->subscriptions->echoes;
  std::set<std::int64_t> first_ids;
  std::size_t first_resident = 0;
  for (int phase = 0; phase < phases; ++phase) {
    // Each phase draws its own lateness and builds a timeline, sorts it by time and plays it
    // against one clock. The timeline holds a 30-step drag of a random copy 70 ms apart, six taps
    // on random copies, three switch moves and sometimes a brief hold of reports. The phase then
    // waits out 8 s and for quiet.
    const auto lateness = std::chrono::milliseconds(draw(rng, 0, 2500));
    SCOPED_TRACE(fmt::format("phase {}, {} ms late", phase, lateness.count()));
    prompt_move();
    fake_.set_apply_delay(lateness);
    fake_.clear_records();

    // The phase's events, at their times: a drag of one copy beside taps on the strobe, then switches.
    struct Event {
      std::chrono::milliseconds at;
      std::function<void()> act;
    };
    std::vector<Event> events;
    const std::size_t dragged = static_cast<std::size_t>(draw(rng, 0, 2));
    // As in check_late_drag, the drag starts on the far side of 0.5 from fresh_ and ends at base +
    // 0.3.
    const double base = fresh_ < 0.5 ? 0.55 : 0.05;
    const double drag_end = base + 0.01 * 30;
    for (int k = 0; k < 30; ++k) {
      const double value = base + 0.01 * (k + 1);
      // The lambdas capture dragged and value by copy, because they run after this loop
      // iteration's variables are gone.
      events.push_back({std::chrono::milliseconds(70 * k), [this, dragged, value] {
                          ASSERT_TRUE(fake_.change_parameter(radius_[dragged], value));
                        }});
    }
    std::vector<std::size_t> expected(retrigger_.size(), 0);
    std::optional<std::size_t> first_tap;
    const bool all_unburdened =
        std::all_of(retrigger_.begin(), retrigger_.end(), [&](std::int64_t id) { return unburdened(id); });
    std::chrono::milliseconds at = 150ms;
    for (int tap = 0; tap < 6; ++tap) {
      const std::size_t copy = static_cast<std::size_t>(draw(rng, 0, 2));
      // Only the first tap's copy is recorded, and only if its trigger starts unburdened.
      if (tap == 0 && unburdened(retrigger_[copy])) first_tap = copy;
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += i != copy;
      events.push_back({at, [this, copy] { ASSERT_TRUE(fake_.trigger_parameter(retrigger_[copy])); }});
      at += std::chrono::milliseconds(draw(rng, 250, 700));
    }
    const bj::value start = value_of(bypassed_[0]);
    const bool on = !(start.is_bool() && start.get_bool());
    const std::size_t first = static_cast<std::size_t>(draw(rng, 0, 2));
    // Adding 1 or 2 modulo 3 always picks a copy other than first: from first 2, second is 0 or 1.
    const std::size_t second = (first + static_cast<std::size_t>(draw(rng, 1, 2))) % 3;
    // Switch moves begin 300 ms after whichever is later, the last tap time or 2.5 s.
    at = std::max(at, std::chrono::milliseconds(2500)) + 300ms;
    events.push_back({at, [this, first, on] { ASSERT_TRUE(fake_.change_parameter(bypassed_[first], on)); }});
    at += std::chrono::milliseconds(draw(rng, 250, 600));
    events.push_back({at, [this, second, on] { ASSERT_TRUE(fake_.change_parameter(bypassed_[second], !on)); }});
    at += std::chrono::milliseconds(draw(rng, 250, 1000));
    events.push_back({at, [this, second, on] { ASSERT_TRUE(fake_.change_parameter(bypassed_[second], on)); }});
    // In about one phase in four, reports are briefly held at a random time within the first 6 s.
    const bool hold = draw(rng, 0, 3) == 0;
    if (hold) {
      events.push_back({std::chrono::milliseconds(draw(rng, 0, 6000)), [this] { fake_.hold_client_reports(50ms, 20ms); }});
    }
    // stable_sort keeps events with equal times in the order they were added.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    const auto began = Clock::now();
    for (const Event& event : events) {
      std::this_thread::sleep_until(began + event.at);
      // An ASSERT failure inside an event leaves only that lambda, so the remaining events still
      // run.
      event.act();
    }
    std::this_thread::sleep_until(began + 8s);
    const bool done = quiet(quiet_after(lateness));
    fake_.set_apply_delay(0ms);
    ASSERT_TRUE(done) << "the program never stopped writing; " << recent_traffic();

    EXPECT_TRUE(all_hold(radius_, drag_end)) << values_of(radius_) << ", not " << drag_end;
    EXPECT_EQ(writes_to(radius_[dragged]), 0u) << "the dragged copy was written";
    for (std::size_t copy = 0; copy < radius_.size(); ++copy) {
      const std::vector<double> sets = sets_to(radius_[copy]);
      // Each copy's sets must rise strictly, following the drag's upward steps.
      for (std::size_t k = 1; k < sets.size(); ++k) EXPECT_GT(sets[k], sets[k - 1]) << "copy " << copy << " set back";
    }
    // The second copy moved to the value of the write on its way there may read as that write: the copies
    // then end together on the value the program sent after it.
    EXPECT_TRUE(all_hold(bypassed_, on) || all_hold(bypassed_, !on)) << values_of(bypassed_);
    expect_fires_for_taps(fires(), expected, first_tap, recent_traffic(), all_unburdened);

    // The ledger's parameter ids after phase 0 are the reference; every later phase must keep
    // exactly that set.
    const std::vector<std::int64_t> listed = ledger.parameter_ids();
    const std::set<std::int64_t> ids(listed.begin(), listed.end());
    // Every set is reported, or changed nothing because the user's move there was taken for it.
    std::size_t sets_awaited = 0;
    for (const std::vector<std::int64_t>* sets : {&radius_, &bypassed_, &quality_}) {
      // Summed over every copy of all three parameters for the current generation.
      for (std::int64_t id : *sets) sets_awaited += ledger.awaiting(state_->services->current_gen(), id);
    }
    EXPECT_EQ(sets_awaited, 0u) << "sets awaited once quiet";
    if (phase == 0) {
      first_ids = ids;
      first_resident = resident_bytes();
    } else {
      EXPECT_EQ(ids, first_ids) << "the parameters the ledger keeps anything for";
    }
  }
  // Growth is measured from the end of phase 0, held at zero when memory shrank, and must stay
  // under 5 MiB.
  const std::size_t grown = resident_bytes() - std::min(resident_bytes(), first_resident);
  EXPECT_LT(grown, std::size_t{5} << 20) << "resident memory grew by " << grown << " bytes";
}

}  // namespace ovrel::test
