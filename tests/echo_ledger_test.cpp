#include <algorithm>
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

// One step against a ledger, in the order the program sends and receives: it writes `value` to `param`
// (null: a trigger), subscribes `param` (as a barrier or not), or an update or a subscription's answer of
// `param` arrives.
struct Step {
  enum Kind { Write, Subscribe, Barrier, Update, Answer } kind;
  std::int64_t param;
  bj::value value;
  UpdateOrigin origin = kChange;  // updates: what it must be taken for
  std::uint64_t session = 1;
};

Step write(std::int64_t param, bj::value value, std::uint64_t session = 1) {
  return {Step::Write, param, std::move(value), kChange, session};
}
Step subscribe(std::int64_t param) { return {Step::Subscribe, param, nullptr}; }
Step barrier(std::int64_t param) { return {Step::Barrier, param, nullptr}; }
Step update(std::int64_t param, bj::value value, UpdateOrigin origin, std::uint64_t session = 1) {
  return {Step::Update, param, std::move(value), origin, session};
}
Step answer(std::int64_t param) { return {Step::Answer, param, nullptr}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Plays the steps; `check`: each update must be taken for what its step says.
void play(EchoLedger& ledger, const std::vector<Step>& steps, bool check) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Write: {
        const EchoLedger::Round round = ledger.record(s.session, {{s.param, s.value}}, {});
        if (check) ASSERT_TRUE(round.recorded.at(0)) << "step " << i;
        break;
      }
      case Step::Subscribe:
      case Step::Barrier:
        ledger.record_subscription(s.session, s.param, s.kind == Step::Barrier);
        break;
      case Step::Update: {
        const UpdateOrigin origin = ledger.take_update(s.session, s.param, s.value);
        if (check) EXPECT_EQ(origin, s.origin) << "step " << i;
        break;
      }
      case Step::Answer:
        ledger.take_answer(s.session, s.param);
        break;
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
      {"the echo of the written value", {write(5, 0.25), update(5, 0.25, kEcho)}},
      {"another value is a change, and the echo that follows lands over it",
       {write(5, 0.25), update(5, 0.3, kChange), update(5, 0.25, kOverChange)}},
      {"an echo is taken once", {write(5, 0.25), update(5, 0.25, kEcho), update(5, 0.25, kChange)}},
      {"a value written twice is echoed twice",
       {write(5, 1.0), write(5, 2.0), write(5, 1.0), update(5, 1.0, kEcho), update(5, 2.0, kEcho),
        update(5, 1.0, kEcho)}},
      {"another parameter's write is no echo here", {write(5, 0.25), update(6, 0.25, kChange)}},
      {"a value handed back at single precision is still the echo",
       {write(5, 0.1), update(5, static_cast<double>(0.1f), kEcho)}},
      {"integers one apart are apart", {write(5, 1234567), update(5, 1234568, kChange), update(5, 1234567, kOverChange)}},
      {"a change far down a wide range is a change", {write(5, 30000.0), update(5, 30000.02, kChange)}},
      {"strings match too", {write(6, "Add"), update(6, "Add", kEcho)}},
      {"a write of an earlier session is never echoed in a later one", {write(5, 0.25, 1), update(5, 0.25, kChange, 2)}},
      {"an update without a value echoes no set", {write(5, 0.25), update(5, nullptr, kChange)}},
      {"a trigger's echo is any update of it, with or without a value",
       {write(5, nullptr), update(5, nullptr, kEcho), write(5, nullptr), update(5, true, kEcho),
        update(5, nullptr, kChange)}},
  };
  for (const Case& c : cases) play(c);
}

// Resolume reads in order and reports in order: once it has answered something, whatever was sent before
// it and not answered never will be, and its value is a change again.
TEST(EchoLedger, AWriteWhoseEchoNeverComesIsLetGoOnceSomethingSentAfterItIsAnswered) {
  const std::vector<Case> cases = {
      {"a later write of the same parameter echoed",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho), write(5, 0.3), update(5, 0.3, kEcho)}},
      {"the user's own later move to that value is a change",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho), update(5, 0.3, kChange)}},
      {"a later write of another parameter echoed", {write(5, 0.25), write(6, 0.5), update(6, 0.5, kEcho), update(5, 0.25, kChange)}},
      {"a later subscription answered", {write(5, 0.25), subscribe(6), answer(6), update(5, 0.25, kChange)}},
      {"kept however long nothing later is answered", {write(5, 0.25), write(6, 0.5), update(5, 0.25, kEcho)}},
      {"an echo of an earlier write lets nothing later go", {write(5, 0.25), write(6, 0.5), update(5, 0.25, kEcho),
                                                              update(6, 0.5, kEcho)}},
      {"an earlier subscription's answer lets nothing later go",
       {subscribe(6), write(5, 0.25), answer(6), update(5, 0.25, kEcho)}},
      {"an answer goes to the oldest subscription: a barrier behind one still waits",
       {subscribe(5), write(6, nullptr), barrier(5), answer(5), update(6, nullptr, kEcho)}},
  };
  for (const Case& c : cases) play(c);
}

// A trigger has no value: any update of its parameter while it waits is its echo. The subscription sent
// behind it is always answered, and then the trigger is let go even when Resolume does not echo triggers.
TEST(EchoLedger, ATriggerIsLetGoByTheAnswerToTheSubscriptionBehindIt) {
  const std::vector<Case> cases = {
      {"echoed, then answered", {write(5, nullptr), barrier(5), update(5, nullptr, kEcho), answer(5),
                                 update(5, nullptr, kChange)}},
      {"never echoed: the user's next trigger after the answer is a change",
       {write(5, nullptr), write(6, nullptr), barrier(6), answer(6), update(5, nullptr, kChange),
        update(6, nullptr, kChange)}},
      {"the user's trigger before Resolume read the program's cannot be told from its echo",
       {write(5, nullptr), barrier(5), update(5, nullptr, kEcho), answer(5), update(5, nullptr, kChange)}},
  };
  for (const Case& c : cases) play(c);

  EchoLedger ledger;
  play(ledger, {write(5, nullptr), barrier(5)}, false);
  EXPECT_TRUE(ledger.take_answer(1, 5).barrier);
  play(ledger, {subscribe(5)}, false);
  EXPECT_FALSE(ledger.take_answer(1, 5).barrier) << "an ordinary subscription's answer";
  EXPECT_EQ(ledger.take_answer(1, 5).sequence, 0u) << "an answer nobody awaits";
}

// The user's change of a copy that still awaits a write of the program's: that write lands over it exactly
// when its echo comes after the change; one that changed nothing is never echoed and lands over nothing.
TEST(EchoLedger, AnEchoAfterTheUsersChangeOfThatCopyLandedOverIt) {
  const std::vector<Case> cases = {
      {"echo after the change", {write(5, 0.5), update(5, 0.7, kChange), update(5, 0.5, kOverChange)}},
      {"echo before the change", {write(5, 0.5), update(5, 0.5, kEcho), update(5, 0.7, kChange)}},
      {"a change of another copy lands nothing here", {write(5, 0.5), update(6, 0.7, kChange), update(5, 0.5, kEcho)}},
      {"a write never echoed: the user's drag of that copy is all changes",
       {write(5, 0.5), write(6, 0.5), update(6, 0.5, kEcho), update(5, 0.6, kChange), update(5, 0.61, kChange),
        update(5, 0.62, kChange)}},
      {"only writes sent before the change land over it",
       {write(5, 0.5), update(5, 0.7, kChange), write(5, 0.8), update(5, 0.5, kOverChange), update(5, 0.8, kEcho)}},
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

TEST(EchoLedger, ProgressIsTheNewestAnswerAndANewSessionEndsTheOldWrites) {
  EchoLedger ledger;
  const EchoLedger::Round round = ledger.record(1, {{5, 0.1}, {6, 0.2}, {7, 0.3}}, {});
  ASSERT_EQ(round.last - round.first, 2u);
  EXPECT_EQ(ledger.progress().level(), 0u);
  EXPECT_EQ(ledger.take_update(1, 6, 0.2), kEcho);
  EXPECT_EQ(ledger.progress().level(), round.first + 1);
  EXPECT_EQ(ledger.awaiting(1, 5), 0u) << "sent before the write echoed";
  const std::uint64_t subscription = ledger.record_subscription(1, 8, false);
  EXPECT_EQ(ledger.take_answer(1, 8).sequence, subscription);
  EXPECT_EQ(ledger.progress().level(), subscription);
  EXPECT_EQ(ledger.awaiting(1, 7), 0u);

  const EchoLedger::Round later = ledger.record(2, {{7, 0.3}}, {});
  EXPECT_EQ(ledger.awaiting(2, 7), 1u);
  EXPECT_LT(ledger.progress().level(), later.first);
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
      {"the new session wrote before the answer came", {write(5, 0.1), write(5, 0.9, 2)}, 0.1, true},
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
    ledger.record_subscription(2, 5, false);
    const AnswerOrigin answer = ledger.take_answer(2, 5);
    EXPECT_FALSE(ledger.wrote_before(2, 5, 0.398, answer.sequence)) << "the answer came before the PUT was applied";
    ledger.rest_answered(5, token, true);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kOverChange);
  }
  {
    SCOPED_TRACE("applied while away: the next session's answer is the program's own");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5, false);
    EXPECT_TRUE(ledger.wrote_before(2, 5, 0.344, ledger.take_answer(2, 5).sequence));
  }
  {
    SCOPED_TRACE("an answer to a subscription sent after the PUT was answered settles it");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5, false);
    EXPECT_FALSE(ledger.wrote_before(2, 5, 0.398, ledger.take_answer(2, 5).sequence));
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
