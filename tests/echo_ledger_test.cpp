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
// (null: a trigger) as a round of its own, or the writes of `round` as one round, or an update of `param`
// arrives, which must be taken for `origin`.
struct Step {
  enum Kind { Write, Round, Update, Answer } kind;
  std::int64_t param;
  bj::value value;
  UpdateOrigin origin = kChange;
  std::uint64_t session = 1;
  std::vector<WrittenValue> round = {};
};

Step write(std::int64_t param, bj::value value, std::uint64_t session = 1) {
  return {Step::Write, param, std::move(value), kChange, session};
}
// The triggers of these parameters as one round.
Step triggers(std::vector<std::int64_t> params, std::uint64_t session = 1) {
  std::vector<WrittenValue> writes;
  for (std::int64_t param : params) writes.push_back({param, nullptr});
  return {Step::Round, 0, nullptr, kChange, session, std::move(writes)};
}
Step update(std::int64_t param, bj::value value, UpdateOrigin origin, std::uint64_t session = 1) {
  return {Step::Update, param, std::move(value), origin, session};
}
// The subscription of `param` in `session` answered with `value` (null: none, as for a trigger).
Step answer(std::int64_t param, bj::value value, std::uint64_t session) {
  return {Step::Answer, param, std::move(value), kChange, session};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Plays the steps; `check`: each write must be recorded and each update taken for what its step says.
void play(EchoLedger& ledger, const std::vector<Step>& steps, bool check) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.kind) {
      case Step::Write: {
        const EchoLedger::Round round = ledger.record(s.session, {{s.param, s.value}}, {});
        if (check) {
          ASSERT_TRUE(round.recorded.at(0)) << "step " << i;
        }
        break;
      }
      case Step::Round:
        ledger.record(s.session, s.round, {});
        break;
      case Step::Answer:
        ledger.record_subscription(s.session, s.param);
        ledger.take_answer(s.session, s.param, s.value);
        break;
      case Step::Update: {
        const UpdateOrigin origin = ledger.take_update(s.session, s.param, s.value);
        if (check) {
          EXPECT_EQ(origin, s.origin) << "step " << i << ": " << bj::serialize(s.value);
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
    EXPECT_EQ(same_parameter_value(p.a, p.b), p.same) << bj::serialize(p.a) << " vs " << bj::serialize(p.b);
  }
}

// Each parameter is read by its own reports alone: the oldest set of that value sent there, in that
// parameter's order, whatever the other copies of its round do and however late.
TEST(EchoLedger, ASetsReportIsTheEchoOfTheOldestSetOfThatValueStillAwaitedThere) {
  const std::vector<Case> cases = {
      {"a round's copies reported one by one, apart, in any order",
       {write(5, 0.5), write(6, 0.5), write(7, 0.5), update(7, 0.5, kEcho), update(5, 0.5, kEcho),
        update(6, 0.5, kEcho)}},
      {"a round's copy that never reports holds nothing up",
       {write(5, 0.5), write(6, 0.5), update(5, 0.5, kEcho), update(5, 0.7, kChange)}},
      {"two sets of one copy, in their order", {write(5, 0.1), write(5, 0.2), update(5, 0.1, kEcho), update(5, 0.2, kEcho)}},
      {"a later set reported: the earlier one was applied first and changed nothing",
       {write(5, 0.4), write(5, 0.7), update(5, 0.7, kEcho), update(5, 0.4, kChange)}},
      {"a report of another copy says nothing of this one",
       {write(5, 0.4), write(6, 0.7), update(6, 0.7, kEcho), update(5, 0.4, kEcho)}},
      {"a write echoed is done: the user's move back to its value after another is theirs",
       {write(5, true), update(5, true, kEcho), update(5, false, kChange), update(5, true, kChange)}},
      {"the user's move to the very value on its way reads as its echo",
       {write(5, 0.3), write(5, 0.6), update(5, 0.3, kEcho), update(5, 0.6, kEcho)}},
      {"a value never written", {write(5, 0.3), update(5, 0.31, kChange), update(5, 0.3, kOverChange)}},
  };
  for (const Case& c : cases) play(c);
}

// Resolume may report a set that changed nothing: a report of the value that copy reported last is nobody's
// move. The user's first move in a session, or one of a parameter only triggered, is always theirs.
TEST(EchoLedger, AReportOfTheValueTheCopyLastReportedIsNoMove) {
  const std::vector<Case> cases = {
      {"the user's move to the value on its way, then the write landing on it",
       {write(5, 0.3), update(5, 0.3, kEcho), update(5, 0.3, kEcho)}},
      {"twice the user's", {write(5, 0.3), update(5, 0.3, kEcho), update(5, 0.5, kChange), update(5, 0.5, kEcho)}},
      {"a write awaited there may have moved it unseen",
       {write(5, 0.3), update(5, 0.5, kChange), update(5, 0.5, kChange)}},
      {"the first report of a new session",
       {write(5, 0.3), update(5, 0.3, kEcho), update(5, 0.5, kChange), update(5, 0.5, kChange, 2)}},
      {"never set by the program", {update(5, 0.5, kChange), update(5, 0.5, kChange)}},
  };
  for (const Case& c : cases) play(c);
}

// A trigger carries no value and nothing names who fired it: each report is the echo of one trigger sent
// there, the oldest first, however late; only reports beyond the program's triggers there are the user's.
TEST(EchoLedger, ATriggersReportIsTheEchoOfATriggerSentThereWhileAnyIsUnmatched) {
  const std::vector<Case> cases = {
      {"a round reported copy by copy", {triggers({5, 6, 7}), update(6, nullptr, kEcho), update(7, nullptr, kEcho),
                                         update(5, nullptr, kEcho), update(5, nullptr, kChange)}},
      {"two rounds, then the user", {triggers({5, 6}), triggers({5, 6}), update(5, nullptr, kEcho),
                                     update(5, nullptr, kEcho), update(5, nullptr, kChange)}},
      {"a copy never reported keeps its trigger: the user's tap there reads as its echo",
       {triggers({5, 6}), update(5, nullptr, kEcho), update(6, nullptr, kEcho), update(6, nullptr, kChange)}},
      {"another copy's reports take nothing here", {triggers({5, 6}), update(5, nullptr, kEcho),
                                                    update(5, nullptr, kChange), update(6, nullptr, kEcho)}},
      {"a trigger's report carrying a value", {triggers({5}), update(5, false, kEcho), update(5, nullptr, kChange)}},
      {"a trigger of a session that ended may still be reported",
       {triggers({5}), update(5, nullptr, kEcho, 2), update(5, nullptr, kChange, 2)}},
  };
  for (const Case& c : cases) play(c);
}

// The user's change of a copy that still awaits writes of the program's: those land after it, and their
// echoes give the copy the user's newest value back; a write of a session that ended may land over anything.
TEST(EchoLedger, AnEchoAfterTheUsersChangeOfThatCopyLandedOverIt) {
  const std::vector<Case> cases = {
      {"echo after the change", {write(5, 0.5), update(5, 0.7, kChange), update(5, 0.5, kOverChange)}},
      {"echo before the change", {write(5, 0.5), update(5, 0.5, kEcho), update(5, 0.7, kChange)}},
      {"a change of another copy lands nothing here", {write(5, 0.5), update(6, 0.7, kChange), update(5, 0.5, kEcho)}},
      {"only writes sent before the change land over it",
       {write(5, 0.5), update(5, 0.7, kChange), write(5, 0.8), update(5, 0.5, kOverChange), update(5, 0.8, kEcho)}},
      {"a write of the session before, reported in this one", {write(5, 0.5), update(5, 0.5, kOverChange, 2)}},
      {"a new session's write of the same value: each is reported, the older first",
       {write(5, 0.5), write(6, 0.1, 2), write(5, 0.5, 2), update(5, 0.5, kOverChange, 2),
        update(5, 0.5, kOverChange, 2)}},
      {"the sessions keep no order between them: a newer session's echo lets no older write go",
       {write(5, 0.5), write(5, 0.6, 2), update(5, 0.6, kOverChange, 2), update(5, 0.5, kOverChange, 2),
        write(5, 0.7, 2), update(5, 0.7, kOverChange, 2)}},
  };
  for (const Case& c : cases) play(c);
}

// Once the new session has settled a copy (its subscription answered, and the value of this session's newest
// set there reported or shown by the answer; a trigger once answered), what the dropped link left there takes
// no report: the user's moves there are theirs, whatever value, however late.
TEST(EchoLedger, ASettledCopysReportsAreNeverTakenForADroppedLinksWrites) {
  const std::vector<Case> cases = {
      {"not answered yet: a write of the dropped link may still land",
       {write(5, true), update(5, true, kOverChange, 2)}},
      {"answered, nothing of the new session there",
       {write(5, true), answer(5, false, 2), update(5, true, kChange, 2), update(5, false, kChange, 2)}},
      {"the new session's set of the same value reported, taken for the dropped link's",
       {write(5, true), write(5, true, 2), answer(5, false, 2), update(5, true, kOverChange, 2),
        update(5, false, kChange, 2), update(5, true, kChange, 2)}},
      {"answered after that report",
       {write(5, true), write(5, true, 2), update(5, true, kOverChange, 2), answer(5, true, 2),
        update(5, false, kChange, 2), update(5, true, kChange, 2)}},
      {"the new session's set reported as itself", {write(5, 0.4), write(5, 0.6, 2), answer(5, 0.1, 2),
                                                     update(5, 0.6, kOverChange, 2), update(5, 0.4, kChange, 2)}},
      {"the answer shows the new session's set: it lands changing nothing",
       {write(5, 0.4), write(5, 0.6, 2), answer(5, 0.6, 2), update(5, 0.2, kChange, 2), update(5, 0.4, kChange, 2),
        update(5, 0.6, kChange, 2)}},
      {"a newer set of the new session still on its way: not settled",
       {write(5, 0.4), write(5, 0.6, 2), write(5, 0.7, 2), answer(5, 0.1, 2), update(5, 0.6, kOverChange, 2),
        update(5, 0.4, kOverChange, 2)}},
      // Settled once the newest set's value is reported, though sets sent before it may still land: they are
      // read as the user's, and the copies end on the newest.
      {"the newest set's value reported while another value of the session may still land before it",
       {write(5, false), write(5, false, 2), write(5, true, 2), write(5, false, 2), answer(5, true, 2),
        update(5, false, kOverChange, 2), update(5, true, kChange, 2), update(5, false, kChange, 2)}},
      // A write let go unheard may still land: a report of its value beside this session's set of it lets none
      // of this session's others go, else their own reports would be read as the user's. This session's set
      // landing after it is read as the user's: one round, of the value the copies have.
      {"a write let go unheard lands beside a set of its value",
       {write(5, 0.4), answer(5, 0.1, 2), write(5, 0.2, 2), write(5, 0.4, 2), update(5, 0.4, kEcho, 2),
        update(5, 0.2, kEcho, 2), update(5, 0.4, kChange, 2)}},
      {"an answer shows what this session set there: it may land unreported",
       {write(5, true), answer(5, true, 1), update(5, false, kChange), update(5, true, kChange)}},
      {"an answer shows the newest set's value, with another value still to land before it",
       {write(5, false), write(5, true), answer(5, true, 1), update(5, false, kEcho), update(5, true, kEcho)}},
      {"a trigger, once answered", {triggers({5}), answer(5, nullptr, 2), update(5, nullptr, kChange, 2)}},
      {"a trigger of the new session whose report was taken for the dropped link's",
       {triggers({5}), triggers({5}, 2), update(5, nullptr, kEcho, 2), answer(5, nullptr, 2),
        update(5, nullptr, kChange, 2)}},
      {"the new session's triggers still wait for their own reports",
       {triggers({5}), answer(5, nullptr, 2), triggers({5}, 2), update(5, nullptr, kEcho, 2), update(5, nullptr, kChange, 2)}},
      {"what the dropped link left lands after: the user's, once",
       {write(5, 0.4), answer(5, 0.1, 2), update(5, 0.4, kChange, 2), update(5, 0.4, kEcho, 2)}},
  };
  for (const Case& c : cases) play(c);
}

// Resolume need not echo a set that changes nothing, so none is sent: neither of the value the copy holds
// nor of the one it will hold once this session's writes in flight are applied.
TEST(EchoLedger, ASetThatWouldChangeNothingIsLeftOut) {
  struct Round {
    std::vector<WrittenValue> writes;
    std::vector<bj::value> known;
    std::vector<bool> recorded;
    std::uint64_t session = 1;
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
      {"a write over a link that dropped may be lost: it stands for nothing",
       {{{{5, 0.5}}, {0.0}, {true}}, {{{5, 0.5}}, {0.0}, {true}, 2}}},
      {"a trigger always goes", {{{{5, nullptr}}, {}, {true}}, {{{5, nullptr}}, {}, {true}}}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    for (std::size_t i = 0; i < c.rounds.size(); ++i) {
      const EchoLedger::Round round = ledger.record(c.rounds[i].session, c.rounds[i].writes, c.rounds[i].known);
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

TEST(EchoLedger, ProgressIsTheNewestEchoAndANewSessionLetsWritersOn) {
  EchoLedger ledger;
  const EchoLedger::Round round = ledger.record(1, {{5, 0.1}, {6, 0.2}, {7, 0.3}}, {});
  ASSERT_EQ(round.last - round.first, 2u);
  EXPECT_EQ(ledger.progress().level(), 0u);
  EXPECT_EQ(ledger.take_update(1, 6, 0.2), kEcho);
  EXPECT_EQ(ledger.progress().level(), round.first + 1);
  EXPECT_EQ(ledger.awaiting(1, 5), 1u) << "another parameter's echo says nothing of this one";
  ledger.record_subscription(1, 8);
  EXPECT_FALSE(ledger.take_answer(1, 8, 0.5));
  EXPECT_EQ(ledger.progress().level(), round.first + 1) << "an answer is no echo";

  const EchoLedger::Round later = ledger.record(2, {{7, 0.35}}, {});
  EXPECT_EQ(ledger.awaiting(2, 7), 2u) << "the write of the session before may still land";
  EXPECT_LT(ledger.progress().level(), later.first);
  EXPECT_GE(ledger.progress().level(), round.last) << "writers waiting on the old session go on";
  EXPECT_EQ(ledger.take_update(2, 7, 0.3), kOverChange);
  EXPECT_LT(ledger.progress().level(), later.first) << "an old session's echo says nothing of this one's writes";
}

// A parameter that left the program's hands: what is kept for it goes, but writes of the current session
// still awaited stay.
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
    // A second answer of that value right after is the program's own too.
    bool again = false;
  };
  const std::vector<AnswerCase> cases = {
      {"the last write, its echo lost", {write(5, 0.1), write(5, 0.2)}, 0.2, true},
      {"an earlier write, Resolume read no further", {write(5, 0.1), write(5, 0.2)}, 0.1, true},
      {"a value never written", {write(5, 0.1)}, 0.7, false},
      {"a write already echoed", {write(5, 0.1), update(5, 0.1, kEcho)}, 0.1, false},
      {"written to another parameter", {write(6, 0.1)}, 0.1, false},
      {"the new session wrote another value before the answer came", {write(5, 0.1), write(5, 0.9, 2)}, 0.1, true},
      {"the new session's own write is no earlier one", {write(5, 0.1, 2)}, 0.1, false},
      {"a trigger", {write(5, nullptr)}, nullptr, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    play(ledger, c.steps, false);
    EXPECT_EQ(ledger.wrote_before(2, 5, c.answer, 0), c.own);
    EXPECT_FALSE(ledger.wrote_before(2, 5, c.answer, 0)) << "an answer takes the write it shows off";
  }

  // The copy may hold a value of the program's by the user's own hand (a copy is given its own newest value
  // back): the writes sent before it may still land.
  EchoLedger ledger;
  play(ledger, {write(5, 0.1), write(5, 0.2), write(5, 0.3)}, true);
  EXPECT_TRUE(ledger.wrote_before(2, 5, 0.2, 0));
  EXPECT_EQ(ledger.take_update(2, 5, 0.1), kOverChange);
  EXPECT_EQ(ledger.take_update(2, 5, 0.3), kOverChange);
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
    EXPECT_FALSE(ledger.take_answer(2, 5, 0.398)) << "the answer came before the PUT was applied";
    ledger.rest_answered(5, token, true);
    EXPECT_EQ(ledger.take_update(2, 5, 0.344), kOverChange);
  }
  {
    SCOPED_TRACE("applied while away: the next session's answer is the program's own");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5);
    EXPECT_TRUE(ledger.take_answer(2, 5, 0.344));
  }
  {
    SCOPED_TRACE("an answer to a subscription sent after the PUT was answered settles it");
    EchoLedger ledger;
    ledger.rest_answered(5, ledger.record_rest(5, 0.344), true);
    ledger.record_subscription(2, 5);
    EXPECT_FALSE(ledger.take_answer(2, 5, 0.398));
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
