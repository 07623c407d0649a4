#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "resolume/echo_ledger.h"

namespace ovrel {
namespace {

namespace bj = boost::json;

constexpr UpdateOrigin kChange = UpdateOrigin::Change;
constexpr UpdateOrigin kEcho = UpdateOrigin::Echo;
constexpr UpdateOrigin kOverChange = UpdateOrigin::EchoOverChange;
constexpr UpdateOrigin kUndecided = UpdateOrigin::Undecided;

using Ms = std::chrono::milliseconds;
const EchoLedger::Clock::time_point kStart = EchoLedger::Clock::now();

// One step against a ledger, in the order the program sends and receives, `at` milliseconds in: it writes
// `value` to `param` (null: a trigger) as a round of its own, or the writes of `round` as one round,
// subscribes `param`, an update or a subscription's answer of `param` arrives, or the undecided updates
// are settled and the oldest of `param` told (none told: it was an echo, nothing to do).
struct Step {
  enum Kind { Write, Round, Subscribe, Update, Answer, Settle } kind;
  std::int64_t param;
  bj::value value;
  UpdateOrigin origin = kChange;  // updates: what it must be taken for
  std::uint64_t session = 1;
  std::int64_t at = 0;
  std::vector<WrittenValue> round = {};
};

Step write(std::int64_t param, bj::value value, std::int64_t at = 0, std::uint64_t session = 1) {
  return {Step::Write, param, std::move(value), kChange, session, at};
}
Step round(std::vector<WrittenValue> writes, std::int64_t at = 0) {
  return {Step::Round, 0, nullptr, kChange, 1, at, std::move(writes)};
}
Step subscribe(std::int64_t param, std::int64_t at = 0) { return {Step::Subscribe, param, nullptr, kChange, 1, at}; }
Step settle(std::int64_t param, UpdateOrigin origin, std::int64_t at) {
  return {Step::Settle, param, nullptr, origin, 1, at};
}
// The triggers of these parameters as one round.
Step triggers(std::vector<std::int64_t> params, std::int64_t at = 0) {
  std::vector<WrittenValue> writes;
  for (std::int64_t param : params) writes.push_back({param, nullptr});
  return round(std::move(writes), at);
}
Step update(std::int64_t param, bj::value value, UpdateOrigin origin, std::int64_t at = 0, std::uint64_t session = 1) {
  return {Step::Update, param, std::move(value), origin, session, at};
}
Step answer(std::int64_t param, std::int64_t at = 0) { return {Step::Answer, param, nullptr, kChange, 1, at}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Plays the steps; `check`: each update must be taken for what its step says.
void play(EchoLedger& ledger, const std::vector<Step>& steps, bool check) {
  std::vector<SettledReport> told;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const EchoLedger::Clock::time_point now = kStart + Ms(s.at);
    switch (s.kind) {
      case Step::Write: {
        const EchoLedger::Round round = ledger.record(s.session, {{s.param, s.value}}, {}, now);
        if (check) {
          ASSERT_TRUE(round.recorded.at(0)) << "step " << i;
        }
        break;
      }
      case Step::Round:
        ledger.record(s.session, s.round, {}, now);
        break;
      case Step::Subscribe:
        ledger.record_subscription(s.session, s.param, now);
        break;
      case Step::Update: {
        const UpdateOrigin origin = ledger.take_update(s.session, s.param, s.value, now);
        if (check) {
          EXPECT_EQ(origin, s.origin) << "step " << i;
        }
        break;
      }
      case Step::Answer:
        ledger.take_answer(s.session, s.param);
        break;
      case Step::Settle: {
        for (SettledReport& report : ledger.settle_due(s.session, now)) told.push_back(std::move(report));
        const auto it = std::find_if(told.begin(), told.end(),
                                     [&](const SettledReport& r) { return r.parameter_id == s.param; });
        UpdateOrigin origin = kEcho;
        if (it != told.end()) {
          origin = it->origin;
          told.erase(it);
        }
        if (check) {
          EXPECT_EQ(origin, s.origin) << "step " << i << " (settled)";
        }
        break;
      }
    }
  }
}

void play(const Case& c) {
  SCOPED_TRACE(c.name);
  EchoLedger ledger;
  play(ledger, c.steps, true);
}

TEST(SameParameterValue, IntegersExactlyOtherNumbersAsSinglePrecisionFloats) {
  struct Pair {
    bj::value a;
    bj::value b;
    bool same;
  };
  const std::vector<Pair> pairs = {
      {1234567, 1234568, false},
      {1234567, 1234567, true},
      {std::int64_t{5}, std::uint64_t{5}, true},
      {30000.0, 30000.02, false},
      {30000.0, 30000.0005, true},
      {30000.0, 30000.001, false},
      {0.1, static_cast<double>(0.1f), true},
      {0.5, 0.5001, false},
      {1, 1.0, true},
      {0.0, -0.0, true},
      {"Add", "Add", true},
      {"Add", "add", false},
      {true, 1, false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(same_parameter_value(p.a, p.b), p.same) << bj::serialize(p.a) << " and " << bj::serialize(p.b);
  }
}

TEST(EchoLedger, AnUpdateIsAnEchoOnlyOfAValueWrittenAndNotYetEchoed) {
  const std::vector<Case> cases = {
      {"the echo of the written value", {write(5, 0.25), update(5, 0.25, kEcho, 1)}},
      {"another value is a change, and the echo that follows lands over it",
       {write(5, 0.25), update(5, 0.3, kChange, 1), update(5, 0.25, kOverChange, 2)}},
      {"an echo is taken once",
       {write(5, 0.25), update(5, 0.25, kEcho, 1), update(5, 0.3, kChange, 500), write(6, 0.3, 500),
        update(6, 0.3, kEcho, 501), update(5, 0.25, kChange, 600)}},
      {"a round of one: the user's move back to a value written, within the echo window, may be its write landing",
       {write(5, 0.25), update(5, 0.25, kEcho, 1), update(5, 0.3, kChange, 100), update(5, 0.25, kOverChange, 150)}},
      {"the same later, with nothing on its way any more: the user's",
       {write(5, 0.25), update(5, 0.25, kEcho, 1), update(5, 0.3, kChange, 500), update(5, 0.25, kChange, 600)}},
      {"a value written twice is echoed twice",
       {write(5, 1.0), write(5, 2.0), write(5, 1.0), update(5, 1.0, kEcho, 1), update(5, 2.0, kEcho, 1),
        update(5, 1.0, kEcho, 1)}},
      {"another parameter's write is no echo here", {write(5, 0.25), update(6, 0.25, kChange, 1)}},
      {"a value handed back at single precision is still the echo",
       {write(5, 0.1), update(5, static_cast<double>(0.1f), kEcho, 1)}},
      {"integers one apart are apart",
       {write(5, 1234567), update(5, 1234568, kChange, 1), update(5, 1234567, kOverChange, 2)}},
      {"a change far down a wide range is a change", {write(5, 30000.0), update(5, 30000.02, kChange, 1)}},
      {"strings match too", {write(6, "Add"), update(6, "Add", kEcho, 1)}},
      {"a write of an earlier session is never echoed in a later one",
       {write(5, 0.25, 0, 1), update(5, 0.25, kChange, 1, 2)}},
      {"an update without a value echoes no set", {write(5, 0.25), update(5, nullptr, kChange, 1)}},
      {"a lone trigger's echo is any update of it, with or without a value",
       {write(5, nullptr), update(5, nullptr, kEcho, 1), write(5, nullptr, 2), update(5, true, kEcho, 3),
        update(5, nullptr, kChange, 4)}},
  };
  for (const Case& c : cases) play(c);
}

// A report carrying the value of a write of a round is its echo only with the rest of the round reported
// with it: anything less is the user's move to the value on its way, and the write still lands.
TEST(EchoLedger, AReportIsTheEchoOfARoundsWriteOnlyWithTheRoundWhole) {
  const std::vector<Case> cases = {
      {"the round reported together, however late",
       {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 1500), update(6, 0.5, kEcho, 1510),
        settle(5, kEcho, 1561)}},
      {"a round of three reported in turn",
       {round({{4, 0.5}, {5, 0.5}, {6, 0.5}}), update(4, 0.5, kUndecided, 300), update(5, 0.5, kUndecided, 320),
        update(6, 0.5, kEcho, 340), settle(4, kEcho, 391), settle(5, kEcho, 391)}},
      {"part of a round: the user's moves",
       {round({{4, 0.5}, {5, 0.5}, {6, 0.5}}), update(4, 0.5, kUndecided, 300), update(5, 0.5, kUndecided, 320),
        settle(4, kChange, 371), settle(5, kChange, 371)}},
      {"a report further than kReportSpread from the one before is no round with it: that one was the user's "
       "move to the value on its way, and that copy may go unreported",
       {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 300), update(6, 0.5, kEcho, 360),
        settle(5, kChange, 360)}},
      {"a write echoed with its round whole is done: the user's move back to its value is a change",
       {round({{5, 0.2}, {6, 0.2}}), update(5, 0.2, kUndecided, 1), update(6, 0.2, kEcho, 1),
        update(5, 0.7, kChange, 100), update(5, 0.2, kChange, 200)}},
      {"the user's move to the value on its way, then away: the write still lands, over it",
       {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 100), settle(5, kChange, 151),
        update(5, 0.9, kChange, 300), update(5, 0.5, kUndecided, 1000), update(6, 0.5, kEcho, 1001),
        settle(5, kOverChange, 1052)}},
      {"a copy the user moved to the value on its way may go unreported: the rest of the round is whole",
       {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 100), settle(5, kChange, 151),
        update(6, 0.5, kEcho, 1000)}},
      // Three copies, Resolume a second late: copy 0 = a, copy 0 = b, copy 1 = a, 300 ms apart. The
      // program's a and b to copies 1 and 2 are on their way when the user moves copy 1 to a.
      {"a move to a value on its way, with a newer one behind it, is the user's, and the newer lands over it",
       {round({{11, 0.1}, {12, 0.1}}), round({{11, 0.9}, {12, 0.9}}, 300), update(11, 0.1, kUndecided, 600),
        settle(11, kChange, 651), round({{10, 0.1}, {12, 0.1}}, 651), update(12, 0.1, kEcho, 1000),
        update(11, 0.9, kUndecided, 1300), update(12, 0.9, kEcho, 1300), settle(11, kOverChange, 1351),
        update(10, 0.1, kUndecided, 1651), update(12, 0.1, kEcho, 1651)}},
      {"a round echoed lets go the older writes of its parameters: their reports came first, if any",
       {round({{5, 0.3}, {6, 0.3}}), round({{5, 0.6}, {6, 0.6}}, 10), update(5, 0.6, kUndecided, 100),
        update(6, 0.6, kEcho, 100), update(5, 0.3, kChange, 300)}},
      {"the user's newer move of a copy supersedes its older report still undecided",
       {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 100), update(5, 0.8, kChange, 120)}},
  };
  for (const Case& c : cases) play(c);

  // The superseded report is told the user's, but must not follow the newer move.
  EchoLedger ledger;
  play(ledger, {round({{5, 0.5}, {6, 0.5}}), update(5, 0.5, kUndecided, 100), update(5, 0.8, kChange, 120)}, true);
  const std::vector<SettledReport> told = ledger.settle_due(1, kStart + Ms(200));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].origin, kChange);
  EXPECT_TRUE(told[0].superseded);
}

// A write is settled by evidence: its own echo however late, a later write of its parameter echoed, or a
// write sent after it echoed a moment ago (then it is still remembered for the echo window).
TEST(EchoLedger, AWriteIsLetGoByEvidenceNeverByTimeAlone) {
  const std::vector<Case> cases = {
      {"a later write of the same parameter echoed",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho, 1), write(5, 0.3, 2), update(5, 0.3, kEcho, 3)}},
      {"the user's own later move to that value is a change",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho, 1), update(5, 0.3, kChange, 500)}},
      {"another parameter's echo right after it lets nothing go yet",
       {write(5, 0.25), write(6, 0.5), update(6, 0.5, kEcho, 1), update(5, 0.25, kEcho, 30)}},
      {"let go once that echo is a while old, its late echo is still the program's",
       {write(5, 0.25), write(6, 0.5), update(6, 0.5, kEcho, 1), update(5, 0.25, kEcho, 100)}},
      {"an echo in Resolume's order lets an older set go once older than the window; the value is the user's",
       {write(5, 0.25), write(6, 0.5, 300), update(6, 0.5, kEcho, 301), update(5, 0.25, kChange, 400)}},
      {"one report of a round is no sign the sets before it were applied: it may be the user's move",
       {write(5, 0.25), round({{6, 0.5}, {7, 0.5}}), update(6, 0.5, kUndecided, 1), settle(6, kChange, 60),
        update(5, 0.25, kEcho, 500)}},
      {"a subscription's answer lets nothing go",
       {write(5, 0.25), subscribe(6), answer(6, 1), update(5, 0.25, kEcho, 1000)}},
      {"kept however late: a busy Resolume", {write(5, 0.25), update(5, 0.25, kEcho, 12000)}},
      {"a stall's backlog applied in order, minutes later",
       {write(5, 0.5), write(5, 0.108, 500), write(5, 0.6, 1000), update(5, 0.5, kEcho, 120000),
        update(5, 0.108, kEcho, 120000), update(5, 0.6, kEcho, 120001)}},
      {"after a stall that dropped them, a new value's echo lets the stale ones go",
       {write(5, 0.5), write(5, 0.108, 500), write(5, 0.6, 1000), write(5, 0.7, 2500), update(5, 0.7, kEcho, 2501),
        update(5, 0.108, kChange, 2600), update(5, 0.6, kChange, 2700)}},
      {"let go once a round sent after it is reported",
       {round({{5, true}, {6, true}}), round({{7, true}}, 300), update(6, true, kUndecided, 1),
        settle(6, kChange, 60), update(7, true, kEcho, 301), update(5, false, kChange, 400),
        update(5, true, kChange, 500)}},
      {"kept while the rest of its round is not reported either",
       {round({{5, true}, {6, true}}), update(5, false, kChange, 150), update(5, true, kUndecided, 1500),
        update(6, true, kEcho, 1500), settle(5, kOverChange, 1551)}},
      {"a Resolume later than ever seen: every echo of a drag in its turn",
       {write(6, 0.5), update(6, 0.5, kEcho, 1000), write(5, 0.1, 2000), write(5, 0.2, 2100), write(5, 0.3, 2200),
        update(5, 0.1, kEcho, 7000), update(5, 0.2, kEcho, 7100), update(5, 0.3, kEcho, 7200)}},
  };
  for (const Case& c : cases) play(c);
}

// A round of triggers is applied together and reported in turn, or not at all: its reports are its echo
// once all of them came, each within kReportSpread of the one before, however late; anything less is the
// user's taps.
TEST(EchoLedger, ARoundOfTriggersIsToldByItsReportsComingTogether) {
  const std::vector<Case> cases = {
      {"echoed together, at once", {triggers({5, 6}), update(5, nullptr, kUndecided, 2), update(6, nullptr, kEcho, 2),
                                    settle(5, kEcho, 53)}},
      {"echoed together, 1.5 s late", {triggers({5, 6}), update(5, nullptr, kUndecided, 1500),
                                       update(6, nullptr, kEcho, 1501), settle(5, kEcho, 1552)}},
      {"echoed together after a stall of 35 s", {triggers({5, 6}), update(5, nullptr, kUndecided, 35000),
                                                 update(6, nullptr, kEcho, 35001), settle(5, kEcho, 35052)}},
      {"a round of three, echoed in turn a few milliseconds apart",
       {triggers({4, 5, 6}), update(4, nullptr, kUndecided, 300), update(5, nullptr, kUndecided, 305),
        update(6, nullptr, kEcho, 310), settle(4, kEcho, 361), settle(5, kEcho, 361)}},
      {"a chord on part of a round's copies: the user's taps",
       {triggers({4, 5, 6}), update(4, nullptr, kUndecided, 1000), update(5, nullptr, kUndecided, 1000),
        settle(4, kChange, 1051), settle(5, kChange, 1051)}},
      {"the first alone is the user's, and its trigger still awaits its echo",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 100), settle(5, kChange, 151),
        update(5, nullptr, kUndecided, 1000), update(6, nullptr, kEcho, 1000), settle(5, kEcho, 1051)}},
      {"the same later than the window, and again",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 500), settle(5, kChange, 551),
        update(5, nullptr, kUndecided, 900), settle(5, kChange, 951), update(5, nullptr, kUndecided, 2500),
        update(6, nullptr, kEcho, 2500), settle(5, kEcho, 2551)}},
      {"the later one alone is the user's too, and the echo comes after",
       {triggers({5, 6}), update(6, nullptr, kUndecided, 500), settle(6, kChange, 551),
        update(5, nullptr, kUndecided, 1000), update(6, nullptr, kEcho, 1000), settle(5, kEcho, 1051)}},
      {"the next report more than kReportSpread later does not make the first an echo",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 700), update(6, nullptr, kUndecided, 760),
        settle(5, kChange, 770), settle(6, kChange, 811)}},
      {"a chord on exactly the round's copies within kReportSpread reads as its echo",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 700), update(6, nullptr, kEcho, 720), settle(5, kEcho, 771)}},
      {"the user's taps a second apart on each copy in turn, Resolume reporting none of the program's",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 1000), settle(5, kChange, 1051), triggers({4, 6}, 1051),
        update(6, nullptr, kUndecided, 2000), settle(6, kChange, 2051), triggers({4, 5}, 2051),
        update(4, nullptr, kUndecided, 3000), settle(4, kChange, 3051)}},
      {"the user's tap on a copy whose late echo is due, then the echoes: each counted once",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 2000), settle(5, kChange, 2051),
        update(5, nullptr, kUndecided, 2300), update(6, nullptr, kEcho, 2300), settle(5, kEcho, 2351)}},
      {"an undecided report leaves the next trigger there to the next report",
       {triggers({5, 6}), triggers({5, 6}, 10), update(5, nullptr, kUndecided, 20), update(5, nullptr, kUndecided, 21),
        update(6, nullptr, kEcho, 22), update(6, nullptr, kEcho, 23), settle(5, kEcho, 74), settle(5, kEcho, 74)}},
      {"the user's tap just before the echo: the later report goes with the round, the earlier one counts",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 455), update(5, nullptr, kUndecided, 505),
        update(6, nullptr, kEcho, 506), settle(5, kChange, 506), settle(5, kEcho, 557)}},
      {"the same, settled between the two echoes",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 455), update(5, nullptr, kUndecided, 505),
        settle(5, kChange, 505), update(6, nullptr, kEcho, 506), settle(5, kEcho, 557)}},
      {"the user's tap just before the echo, settled before it: one of the two reports counts",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 455), settle(5, kChange, 506),
        update(5, nullptr, kUndecided, 506), update(6, nullptr, kEcho, 507), settle(5, kEcho, 558)}},
      {"a round's echo told late is not left behind to take the next round's",
       {triggers({5, 6}), update(5, nullptr, kUndecided, 455), update(5, nullptr, kUndecided, 505),
        settle(5, kChange, 505), update(6, nullptr, kEcho, 506), settle(5, kEcho, 557), triggers({6, 7}, 600),
        update(6, nullptr, kUndecided, 1100), update(7, nullptr, kEcho, 1100), settle(6, kEcho, 1151)}},
      {"a tap just before an older round's echo is not taken with it for a newer round's",
       {triggers({6, 7}), triggers({5, 6}, 340), update(5, nullptr, kUndecided, 1490),
        update(6, nullptr, kUndecided, 1504), update(7, nullptr, kEcho, 1504), settle(5, kChange, 1541),
        settle(6, kEcho, 1555), update(5, nullptr, kUndecided, 1843), update(6, nullptr, kEcho, 1843),
        settle(5, kEcho, 1894)}},
      {"rounds reported together, each in turn: each report its own round's echo",
       {triggers({6, 7}), triggers({5, 7}, 1), triggers({6, 7}, 2), update(6, nullptr, kUndecided, 500),
        update(7, nullptr, kEcho, 500), update(5, nullptr, kUndecided, 501), update(7, nullptr, kEcho, 501),
        update(6, nullptr, kUndecided, 502), update(7, nullptr, kEcho, 502), settle(6, kEcho, 553),
        settle(5, kEcho, 553), settle(6, kEcho, 553)}},
  };
  for (const Case& c : cases) play(c);
}

// A round of one trigger has no other report to tell by: any report of its copy is its echo, however late,
// so one tap on a Control of two copies fires the other once and never the tapped one. Only once Resolume
// was seen to get past the program's triggers without reporting them is a report later than the window
// the user's.
TEST(EchoLedger, ALoneTriggersReportIsItsEchoUnlessResolumePassesTriggersUnreported) {
  const std::vector<Case> cases = {
      {"echoed in time", {write(5, nullptr), update(5, nullptr, kEcho, 150)}},
      {"echoed however late", {write(5, nullptr), update(5, nullptr, kEcho, 2500)}},
      {"an awaited echo takes one report, no more",
       {write(5, nullptr), update(5, nullptr, kEcho, 50), update(5, nullptr, kChange, 60)}},
      {"echoes late by different amounts, in turn",
       {write(5, nullptr), update(5, nullptr, kEcho, 300), write(4, nullptr, 300), update(4, nullptr, kEcho, 2700),
        write(5, nullptr, 2700), update(5, nullptr, kEcho, 3100)}},
      {"a chord on both copies of a Control: the second tap reads as the first one's echo",
       {write(5, nullptr), update(5, nullptr, kEcho, 20)}},
      {"Resolume passed a round of triggers unreported: a report later than the window is the user's",
       {triggers({5, 6}), round({{7, 0.5}, {8, 0.5}}, 300), update(7, 0.5, kUndecided, 301),
        update(8, 0.5, kEcho, 301), write(5, nullptr, 600), update(5, nullptr, kChange, 1000),
        write(4, nullptr, 1000), update(4, nullptr, kEcho, 1100)}},
  };
  for (const Case& c : cases) play(c);
}

// The window follows the newest round echoed, not the worst moment of the session, and falls once nothing
// shows Resolume late for max(1 s, twice the lateness).
TEST(EchoLedger, TheLatenessIsThatOfTheNewestRoundEchoed) {
  EchoLedger ledger;
  play(ledger, {write(7, 0.5), update(7, 0.5, kEcho, 2000)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(2000)), Ms(2000));
  EXPECT_EQ(ledger.lateness(kStart + Ms(5900)), Ms(2000)) << "it stands for twice itself";
  EXPECT_EQ(ledger.lateness(kStart + Ms(6100)), Ms(0)) << "nothing since showed Resolume late";
  play(ledger, {write(7, 0.6, 2100), write(8, 0.6, 2101), update(7, 0.6, kEcho, 2105)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(2105)), Ms(5)) << "a prompt echo of a later write brings it down at once";
  play(ledger, {update(8, 0.6, kEcho, 2200)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(2200)), Ms(99)) << "the latest echo of the newest round";

  play(ledger, {answer(7, 9000), subscribe(7, 9000), answer(7, 12000)}, false);
  EXPECT_EQ(ledger.lateness(kStart + Ms(12000)), Ms(0)) << "an answer is no sign of lateness";

  play(ledger, {triggers({5, 6}, 13000), update(5, nullptr, kUndecided, 14500), update(6, nullptr, kEcho, 14500)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(14500)), Ms(1500)) << "a round's echoes together show its lateness";
  play(ledger, {write(9, 0.5, 15000, 2)}, false);
  EXPECT_EQ(ledger.lateness(kStart + Ms(15000)), Ms(0)) << "a new session starts from nothing seen";

  // One report of a round may be the user's move to the value on its way: only the round reported whole
  // shows how late Resolume is.
  Step both = round({{9, 0.6}, {10, 0.6}}, 15000);
  both.session = 2;
  play(ledger, {both, update(10, 0.6, kUndecided, 15020, 2)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(15020)), Ms(0));
  // The first report was the user's move of that copy to the value on its way, which it may then leave
  // unreported: the other copy's report makes the round whole.
  play(ledger, {update(9, 0.6, kEcho, 17000, 2)}, true);
  EXPECT_EQ(ledger.lateness(kStart + Ms(17000)), Ms(2000)) << "the round reported whole";
}

// The user's change of a copy that still awaits a write of the program's: that write lands over it exactly
// when its echo comes after the change; one that changed nothing is never echoed and lands over nothing.
TEST(EchoLedger, AnEchoAfterTheUsersChangeOfThatCopyLandedOverIt) {
  const std::vector<Case> cases = {
      {"echo after the change", {write(5, 0.5), update(5, 0.7, kChange, 1), update(5, 0.5, kOverChange, 2)}},
      {"echo before the change", {write(5, 0.5), update(5, 0.5, kEcho, 1), update(5, 0.7, kChange, 2)}},
      {"a change of another copy lands nothing here",
       {write(5, 0.5), update(6, 0.7, kChange, 1), update(5, 0.5, kEcho, 2)}},
      {"a write never echoed: the user's drag of that copy is all changes",
       {write(5, 0.5), write(6, 0.5), update(6, 0.5, kEcho, 1), update(5, 0.6, kChange, 2), update(5, 0.61, kChange, 3),
        update(5, 0.62, kChange, 4)}},
      {"only writes sent before the change land over it",
       {write(5, 0.5), update(5, 0.7, kChange, 1), write(5, 0.8, 2), update(5, 0.5, kOverChange, 3),
        update(5, 0.8, kEcho, 4)}},
      {"the user's move to the value on its way, then away: the write lands over it later",
       {write(7, 0.5), update(7, 0.5, kEcho, 200), round({{5, true}, {6, true}}, 1000),
        update(5, true, kUndecided, 1020), update(5, false, kChange, 1040), update(5, true, kUndecided, 1200),
        update(6, true, kEcho, 1201), settle(5, kChange, 1252), settle(5, kOverChange, 1252)}},
      {"once the round is reported, the user's move back to the value is a change",
       {round({{5, true}, {6, true}}), update(5, true, kUndecided, 1), update(6, true, kEcho, 1),
        update(5, false, kChange, 500), update(5, true, kChange, 600)}},
  };
  for (const Case& c : cases) play(c);
}

// Resolume need not echo a set that changes nothing, so none is sent: neither of the value the copy holds
// nor of the one it will hold once the writes in flight are applied.
TEST(EchoLedger, ASetThatWouldChangeNothingIsLeftOut) {
  struct Round {
    std::vector<WrittenValue> writes;
    std::vector<bj::value> known;
    std::vector<bool> recorded;
  };
  struct RecordCase {
    const char* name;
    std::vector<Round> rounds;
  };
  const std::vector<RecordCase> cases = {
      {"the value reported last", {{{{5, 0.5}, {6, 0.5}}, {0.5, 0.25}, {false, true}}}},
      {"nothing known: sent", {{{{5, 0.5}}, {}, {true}}}},
      {"the value of the newest write in flight, not of an older one",
       {{{{5, 0.5}}, {0.0}, {true}}, {{{5, 0.7}}, {0.0}, {true}}, {{{5, 0.7}}, {0.0}, {false}},
        {{{5, 0.5}}, {0.0}, {true}}}},
      {"a write in flight stands above the value reported", {{{{5, 0.5}}, {0.0}, {true}}, {{{5, 0.0}}, {0.0}, {true}}}},
      {"a trigger always goes", {{{{5, nullptr}}, {}, {true}}, {{{5, nullptr}}, {}, {true}}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    for (std::size_t i = 0; i < c.rounds.size(); ++i) {
      const EchoLedger::Round round = ledger.record(1, c.rounds[i].writes, c.rounds[i].known);
      EXPECT_EQ(round.recorded, c.rounds[i].recorded) << "round " << i;
    }
  }

  // A write withdrawn (it could not be queued) is neither awaited nor stands in for the value reported.
  EchoLedger ledger;
  const EchoLedger::Round first = ledger.record(1, {{5, 0.5}}, {0.0});
  ledger.withdraw(1, 5, first.sequence[0]);
  EXPECT_EQ(ledger.take_update(1, 5, 0.5), kChange);
  EXPECT_EQ(ledger.record(1, {{5, 0.5}}, {0.0}).recorded, std::vector<bool>{true});
}

TEST(EchoLedger, ProgressIsTheNewestEchoAndANewSessionEndsTheOldWrites) {
  EchoLedger ledger;
  const EchoLedger::Round round = ledger.record(1, {{5, 0.1}, {6, 0.2}, {7, 0.3}}, {});
  ASSERT_EQ(round.last - round.first, 2u);
  EXPECT_EQ(ledger.progress().level(), 0u);
  EXPECT_EQ(ledger.take_update(1, 6, 0.2), kUndecided);
  EXPECT_EQ(ledger.progress().level(), round.first + 1) << "a report that may be an echo paces the writers";
  EXPECT_EQ(ledger.awaiting(1, 5), 1u) << "another parameter's echo says nothing of this one";
  const std::uint64_t subscription = ledger.record_subscription(1, 8);
  EXPECT_EQ(ledger.take_answer(1, 8), subscription);
  EXPECT_EQ(ledger.progress().level(), round.first + 1) << "an answer is no echo";

  const EchoLedger::Round later = ledger.record(2, {{7, 0.3}}, {});
  EXPECT_EQ(ledger.awaiting(2, 7), 1u);
  EXPECT_LT(ledger.progress().level(), later.first);
  EXPECT_GE(ledger.progress().level(), round.last) << "writers waiting on the old session go on";
}

// A parameter whose id was replaced: what is kept for it goes, but writes of the current session still
// awaiting their echo stay until the ledger's own rules let them go.
TEST(EchoLedger, AForgottenParameterKeepsOnlyWritesOfTheCurrentSessionStillAwaited) {
  struct ForgetCase {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t forget_in;
    bool kept;
  };
  const std::vector<ForgetCase> cases = {
      {"a write of an older session", {write(5, 0.25, 1)}, 2, false},
      {"a write echoed already", {write(5, 0.25), update(5, 0.25, kEcho)}, 1, false},
      {"a write of this session still awaited", {write(5, 0.25)}, 1, true},
  };
  for (const ForgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    play(ledger, c.steps, false);
    ledger.record(c.forget_in, {{6, 0.5}}, {});
    ledger.forget(c.forget_in, 5);
    ledger.forget(c.forget_in, 7);  // never written
    const std::vector<std::int64_t> ids = ledger.parameter_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 5), c.kept ? 1 : 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 6), 1) << "another parameter stays";
    EXPECT_EQ(ledger.awaiting(c.forget_in, 5), c.kept ? 1u : 0u);
  }
}

// A subscription's answer in a new session reports a value the program wrote before the link dropped and
// never saw echoed: Resolume applied it and the echo was lost, so it is the program's own, not the user's.
TEST(EchoLedger, AnAnswerOfAnEarlierSessionsUnechoedWriteIsTheProgramsOwn) {
  struct AnswerCase {
    const char* name;
    std::vector<Step> steps;
    bj::value answer;
    bool own;
  };
  const std::vector<AnswerCase> cases = {
      {"the last write, its echo lost", {write(5, 0.1), write(5, 0.2)}, 0.2, true},
      {"an earlier write, Resolume read no further", {write(5, 0.1), write(5, 0.2)}, 0.1, true},
      {"a value never written", {write(5, 0.1)}, 0.7, false},
      {"a write already echoed", {write(5, 0.1), update(5, 0.1, kEcho)}, 0.1, false},
      {"written to another parameter", {write(6, 0.1)}, 0.1, false},
      {"the new session wrote before the answer came", {write(5, 0.1), write(5, 0.9, 0, 2)}, 0.1, true},
      {"a trigger", {write(5, nullptr)}, nullptr, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    play(ledger, c.steps, false);
    EXPECT_EQ(ledger.wrote_before(2, 5, c.answer, 0), c.own);
    EXPECT_FALSE(ledger.wrote_before(2, 5, c.answer, 0)) << "the first answer settles what the copy holds";
  }
}

// A write by REST is outside the WebSocket's order: its value is the program's own, in whatever session
// Resolume reports it, until a report of the parameter shows where it stands.
TEST(EchoLedger, AValueWrittenByRestIsTheProgramsOwnUntilReportedOrSettled) {
  {
    SCOPED_TRACE("reported in the next session before anything else of the parameter: an echo");
    EchoLedger ledger;
    const std::uint64_t token = ledger.record_rest(5, 0.344);
    ledger.rest_answered(5, token, true);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kEcho);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kChange) << "taken once";
  }
  {
    SCOPED_TRACE("applied after the new session's answer: the program's own, landed over what was answered");
    EchoLedger ledger;
    const std::uint64_t token = ledger.record_rest(5, 0.344);
    ledger.record_subscription(2, 5);
    const std::uint64_t answered = ledger.take_answer(2, 5);
    EXPECT_FALSE(ledger.wrote_before(2, 5, 0.398, answered)) << "the answer came before the PUT was applied";
    ledger.rest_answered(5, token, true);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kOverChange);
  }
  {
    SCOPED_TRACE("applied while away: the next session's answer is the program's own");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5);
    EXPECT_TRUE(ledger.wrote_before(2, 5, 0.344, ledger.take_answer(2, 5)));
  }
  {
    SCOPED_TRACE("an answer to a subscription sent after the PUT was answered settles it");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5);
    EXPECT_FALSE(ledger.wrote_before(2, 5, 0.398, ledger.take_answer(2, 5)));
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kChange) << "the user's own later move to that value";
  }
  {
    SCOPED_TRACE("a PUT that failed changed nothing");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), false);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kChange);
  }
}

}  // namespace
}  // namespace ovrel
