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

using Ms = std::chrono::milliseconds;
const EchoLedger::Clock::time_point kStart = EchoLedger::Clock::now();

// One step against a ledger, in the order the program sends and receives, `at` milliseconds in: it writes
// `value` to `param` (null: a trigger) as a round of its own, or the writes of `round` as one round,
// subscribes `param` (as a barrier behind the last round, or not), or an update or a subscription's answer
// of `param` arrives.
struct Step {
  enum Kind { Write, Round, Subscribe, Barrier, Update, Answer } kind;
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
Step barrier(std::int64_t param, std::int64_t at = 0) { return {Step::Barrier, param, nullptr, kChange, 1, at}; }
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
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const EchoLedger::Clock::time_point now = kStart + Ms(s.at);
    switch (s.kind) {
      case Step::Write: {
        const EchoLedger::Round round = ledger.record(s.session, {{s.param, s.value}}, {}, now);
        if (check) ASSERT_TRUE(round.recorded.at(0)) << "step " << i;
        break;
      }
      case Step::Round:
        ledger.record(s.session, s.round, {}, now);
        break;
      case Step::Subscribe:
      case Step::Barrier:
        ledger.record_subscription(s.session, s.param, s.kind == Step::Barrier, now);
        break;
      case Step::Update: {
        const UpdateOrigin origin = ledger.take_update(s.session, s.param, s.value, now);
        if (check) EXPECT_EQ(origin, s.origin) << "step " << i;
        break;
      }
      case Step::Answer:
        ledger.take_answer(s.session, s.param, now);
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
      {"the echo of the written value", {write(5, 0.25), update(5, 0.25, kEcho, 1)}},
      {"another value is a change, and the echo that follows lands over it",
       {write(5, 0.25), update(5, 0.3, kChange, 1), update(5, 0.25, kOverChange, 2)}},
      {"an echo is taken once",
       {write(5, 0.25), update(5, 0.25, kEcho, 1), update(5, 0.3, kChange, 500), write(6, 0.3, 500),
        update(6, 0.3, kEcho, 501), update(5, 0.25, kChange, 600)}},
      {"the user's move back to a value written: its write may still land while nothing later is echoed",
       {write(5, 0.25), update(5, 0.25, kEcho, 1), update(5, 0.3, kChange, 500), update(5, 0.25, kOverChange, 600)}},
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
      {"a trigger's echo is any update of it, with or without a value",
       {write(5, nullptr), update(5, nullptr, kEcho, 1), write(5, nullptr, 2), update(5, true, kEcho, 3),
        update(5, nullptr, kChange, 4)}},
  };
  for (const Case& c : cases) play(c);
}

// Only a parameter's own reports tell what became of its writes: a write whose echo never comes is let go
// once a later write of that parameter is echoed, or once it is older than any echo could be.
TEST(EchoLedger, AWriteWhoseEchoNeverComesIsLetGoByItsOwnParametersReportsOrInTime) {
  const std::vector<Case> cases = {
      {"a later write of the same parameter echoed",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho, 1), write(5, 0.3, 2), update(5, 0.3, kEcho, 3)}},
      {"the user's own later move to that value is a change",
       {write(5, 0.3), write(5, 0.6), update(5, 0.6, kEcho, 1), update(5, 0.3, kChange, 500)}},
      {"another parameter's echo lets nothing go",
       {write(5, 0.25), write(6, 0.5), update(6, 0.5, kEcho, 1), update(5, 0.25, kEcho, 2)}},
      {"a subscription's answer lets nothing go",
       {write(5, 0.25), subscribe(6), answer(6, 1), update(5, 0.25, kEcho, 1000)}},
      {"kept while it may still come", {write(5, 0.25), update(5, 0.25, kEcho, 2900)}},
      {"lost once older than any echo could be", {write(5, 0.25), update(5, 0.25, kChange, 3100)}},
      {"lost sooner once the rest of its round is reported",
       {round({{5, true}, {6, true}}), update(6, true, kEcho, 1), update(5, false, kChange, 150),
        update(5, true, kChange, 300)}},
      {"kept while the rest of its round is not reported either",
       {round({{5, true}, {6, true}}), update(5, false, kChange, 150), update(5, true, kOverChange, 1500),
        update(6, true, kEcho, 1500)}},
      {"kept longer once Resolume was seen later",
       {write(6, 0.5), update(6, 0.5, kEcho, 2000), write(5, 0.25, 2000), update(5, 0.25, kEcho, 5500)}},
      {"after a stall, the echo of a new write lets the stale ones go",
       {write(5, 0.5), write(5, 0.108, 500), write(5, 0.6, 1000), write(5, 0.5, 2500), update(5, 0.5, kEcho, 2501),
        update(5, 0.108, kChange, 2600), update(5, 0.6, kChange, 2700)}},
  };
  for (const Case& c : cases) play(c);
}

// A trigger has no value: any report of its parameter is the echo of a trigger awaited there, within twice
// the lateness seen (at least 200 ms), or while the subscription sent behind its round is unanswered.
TEST(EchoLedger, ATriggersEchoIsAwaitedWithinTheLatenessSeenOrWhileItsBarrierIsUnanswered) {
  const std::vector<Case> cases = {
      {"echoed in time", {write(5, nullptr), update(5, nullptr, kEcho, 150)}},
      {"never echoed: the user's trigger later on is a change", {write(5, nullptr), update(5, nullptr, kChange, 300)}},
      {"an awaited echo takes one report, no more",
       {write(5, nullptr), update(5, nullptr, kEcho, 50), update(5, nullptr, kChange, 60)}},
      {"held by its unanswered barrier, however late",
       {round({{5, nullptr}, {6, nullptr}}), barrier(6), update(5, nullptr, kEcho, 1500), update(6, nullptr, kEcho, 1500),
        answer(6, 1501)}},
      {"a barrier answered at once holds nothing",
       {round({{5, nullptr}, {6, nullptr}}), barrier(6), answer(6, 1), update(5, nullptr, kChange, 1000)}},
      {"a barrier answered in turn raises the lateness seen",
       {round({{5, nullptr}, {6, nullptr}}), barrier(6), update(5, nullptr, kEcho, 399), update(6, nullptr, kEcho, 399),
        answer(6, 400), write(5, nullptr, 1000), update(5, nullptr, kEcho, 1700)}},
      {"a report takes the oldest trigger: one never reported takes the user's next trigger",
       {round({{5, nullptr}, {6, nullptr}}), barrier(6), answer(6, 1), write(5, nullptr, 1000),
        update(5, nullptr, kChange, 1001), update(5, nullptr, kEcho, 1002)}},
      {"the user's triggers a second apart, nothing echoed",
       {round({{5, nullptr}, {6, nullptr}}), barrier(6), answer(6, 1), update(5, nullptr, kChange, 1000),
        round({{4, nullptr}, {6, nullptr}}, 1000), barrier(6, 1000), answer(6, 1001), update(6, nullptr, kChange, 2000),
        round({{4, nullptr}, {5, nullptr}}, 2000), update(4, nullptr, kChange, 3000)}},
  };
  for (const Case& c : cases) play(c);
}

// A Resolume later than ever seen: the first overdue report is taken for the user's, and the next one
// bears the lateness out, so the program's answer to its own echo stops there.
TEST(EchoLedger, ALatenessNotSeenBeforeIsBorneOutWithoutALoop) {
  const std::vector<Case> cases = {
      {"two reports of one round together",
       {round({{5, nullptr}, {6, nullptr}}), update(5, nullptr, kChange, 500), round({{4, nullptr}, {6, nullptr}}, 500),
        update(6, nullptr, kEcho, 501), update(4, nullptr, kEcho, 1000), update(6, nullptr, kEcho, 1001)}},
      {"a round of one trigger, echoed as late as the report before",
       {write(5, nullptr), update(5, nullptr, kChange, 1500), write(4, nullptr, 1500), update(4, nullptr, kEcho, 3000),
        write(5, nullptr, 3000), update(5, nullptr, kEcho, 4400)}},
      {"one round's reports a second apart are the user's",
       {round({{5, nullptr}, {6, nullptr}}), update(5, nullptr, kChange, 1000), update(6, nullptr, kChange, 2000)}},
  };
  for (const Case& c : cases) play(c);

  EchoLedger ledger;
  play(ledger, {round({{5, nullptr}, {6, nullptr}}), update(5, nullptr, kChange, 500), update(6, nullptr, kEcho, 510)},
       true);
  EXPECT_EQ(ledger.lateness(), Ms(510));
  play(ledger, {write(7, 0.5, 600, 2)}, false);
  EXPECT_EQ(ledger.lateness(), Ms(0)) << "a new session starts from nothing seen";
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
       {write(7, 0.5), update(7, 0.5, kEcho, 200), round({{5, true}, {6, true}}, 1000), update(5, true, kEcho, 1020),
        update(5, false, kChange, 1040), update(5, true, kOverChange, 1200), update(6, true, kEcho, 1201)}},
      {"once the round is reported, the user's move back to the value is a change",
       {round({{5, true}, {6, true}}), update(5, true, kEcho, 1), update(6, true, kEcho, 1),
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
  EXPECT_EQ(ledger.take_update(1, 6, 0.2), kEcho);
  EXPECT_EQ(ledger.progress().level(), round.first + 1);
  EXPECT_EQ(ledger.awaiting(1, 5), 1u) << "another parameter's echo says nothing of this one";
  const std::uint64_t subscription = ledger.record_subscription(1, 8, false);
  EXPECT_EQ(ledger.take_answer(1, 8).sequence, subscription);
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
