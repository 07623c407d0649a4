#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "resolume/echo_ledger.h"

namespace ovrel {
namespace {

using std::chrono::milliseconds;
namespace bj = boost::json;

// One step against a ledger: the program writes `value` to `param`, or an update of `param` carrying
// `value` arrives and is (or is not) the echo of a write.
struct Step {
  enum Kind { Write, Update } kind;
  std::int64_t param;
  bj::value value;
  milliseconds at;
  bool echo = false;  // updates only
  std::uint64_t session = 1;
};

Step write(std::int64_t param, bj::value value, milliseconds at, std::uint64_t session = 1) {
  return {Step::Write, param, std::move(value), at, false, session};
}
Step update(std::int64_t param, bj::value value, milliseconds at, bool echo, std::uint64_t session = 1) {
  return {Step::Update, param, std::move(value), at, echo, session};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void play(const Case& c) {
  SCOPED_TRACE(c.name);
  EchoLedger ledger;
  const auto t0 = EchoLedger::Clock::now();
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.kind == Step::Write) {
      const EchoLedger::Round round = ledger.record(s.session, {{s.param, s.value}}, {}, t0 + s.at);
      ASSERT_TRUE(round.recorded.at(0)) << "step " << i;
    } else {
      EXPECT_EQ(ledger.take_echo(s.session, s.param, s.value, t0 + s.at), s.echo) << "step " << i;
    }
  }
}

// Plays the steps without checking them: the state they leave is what a test looks at.
void replay(EchoLedger& ledger, const std::vector<Step>& steps, EchoLedger::Clock::time_point t0) {
  for (const Step& s : steps) {
    if (s.kind == Step::Write) {
      ledger.record(s.session, {{s.param, s.value}}, {}, t0 + s.at);
    } else {
      ledger.take_echo(s.session, s.param, s.value, t0 + s.at);
    }
  }
}

TEST(EchoLedger, AnUpdateIsAnEchoOnlyOfAValueWrittenAndNotYetEchoed) {
  const std::vector<Case> cases = {
      {"the echo of the written value, however late", {write(5, 0.25, milliseconds(0)), update(5, 0.25, milliseconds(30000), true)}},
      {"another value right after the write is a change",
       {write(5, 0.25, milliseconds(0)), update(5, 0.3, milliseconds(5), false), update(5, 0.25, milliseconds(900), true)}},
      {"an echo is taken once", {write(5, 0.25, milliseconds(0)), update(5, 0.25, milliseconds(1), true),
                                 update(5, 0.25, milliseconds(2), false)}},
      {"a change between late echoes lets none of them go",
       {write(5, 1.0, milliseconds(0)), write(5, 2.0, milliseconds(1)), write(5, 3.0, milliseconds(2)),
        update(5, 1.0, milliseconds(5000), true), update(5, 7.0, milliseconds(5001), false),
        update(5, 2.0, milliseconds(6000), true), update(5, 3.0, milliseconds(7000), true)}},
      {"a value written twice is echoed twice", {write(5, 1.0, milliseconds(0)), write(5, 2.0, milliseconds(1)),
                                                 write(5, 1.0, milliseconds(2)), update(5, 1.0, milliseconds(3), true),
                                                 update(5, 2.0, milliseconds(4), true), update(5, 1.0, milliseconds(5), true)}},
      {"another parameter's write is no echo here", {write(5, 0.25, milliseconds(0)), update(6, 0.25, milliseconds(1), false)}},
      {"a number handed back a little off is still the echo",
       {write(5, 0.028640000000000002, milliseconds(0)), update(5, 0.02864, milliseconds(300), true)}},
      {"a number a person could set is not", {write(5, 0.5, milliseconds(0)), update(5, 0.5001, milliseconds(1), false)}},
      {"integers and strings match too", {write(5, 7, milliseconds(0)), write(6, "Add", milliseconds(0)),
                                          update(6, "Add", milliseconds(3), true), update(5, 7.5, milliseconds(3), false),
                                          update(5, 7, milliseconds(4), true)}},
      {"a write of an earlier session is never echoed in a later one",
       {write(5, 0.25, milliseconds(0), 1), update(5, 0.25, milliseconds(10), false, 2)}},
      {"a trigger's echo comes within the window, with or without a value",
       {write(5, nullptr, milliseconds(0)), update(5, nullptr, milliseconds(50), true), write(5, nullptr, milliseconds(60)),
        update(5, true, milliseconds(70), true), write(5, nullptr, milliseconds(100)),
        update(5, nullptr, milliseconds(200), false)}},
      {"an update without a value echoes no set", {write(5, 0.25, milliseconds(0)), update(5, nullptr, milliseconds(1), false)}},
  };
  for (const Case& c : cases) play(c);
}

// Resolume echoes writes in the order it reads them: once it has echoed a write, one sent well before it
// whose echo has not come never will (it changed nothing there), and its value is a change again.
TEST(EchoLedger, AWriteWhoseEchoNeverComesIsLetGoOnceResolumeHasReadPastIt) {
  const std::vector<Case> cases = {
      {"let go once a write sent 100 ms later is echoed",
       {write(5, 0.25, milliseconds(0)), write(6, 0.5, milliseconds(100)), update(6, 0.5, milliseconds(101), true),
        update(5, 0.25, milliseconds(102), false)}},
      {"kept while the write echoed was sent less than 100 ms later",
       {write(5, 0.25, milliseconds(0)), write(6, 0.5, milliseconds(99)), update(6, 0.5, milliseconds(101), true),
        update(5, 0.25, milliseconds(102), true)}},
      {"kept however long nothing later is echoed",
       {write(5, 0.25, milliseconds(0)), write(6, 0.5, milliseconds(100)), update(5, 0.25, milliseconds(60000), true)}},
      {"a later echo of the same parameter lets the older write go",
       {write(5, 0.25, milliseconds(0)), write(5, 0.5, milliseconds(150)), update(5, 0.5, milliseconds(151), true),
        update(5, 0.25, milliseconds(152), false)}},
      {"an echo of a write sent earlier lets nothing later go",
       {write(5, 0.25, milliseconds(0)), write(6, 0.5, milliseconds(150)), update(5, 0.25, milliseconds(151), true),
        update(6, 0.5, milliseconds(152), true)}},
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
    const auto now = EchoLedger::Clock::now();
    for (std::size_t i = 0; i < c.rounds.size(); ++i) {
      const EchoLedger::Round round = ledger.record(1, c.rounds[i].writes, c.rounds[i].known, now);
      EXPECT_EQ(round.recorded, c.rounds[i].recorded) << "round " << i;
    }
  }

  // A write withdrawn (it could not be queued) is neither awaited nor stands in for the value reported.
  EchoLedger ledger;
  const auto now = EchoLedger::Clock::now();
  const EchoLedger::Round first = ledger.record(1, {{5, 0.5}}, {0.0}, now);
  ledger.withdraw(1, 5, first.sequence[0]);
  EXPECT_FALSE(ledger.take_echo(1, 5, 0.5, now));
  EXPECT_EQ(ledger.record(1, {{5, 0.5}}, {0.0}, now).recorded, std::vector<bool>{true});
}

TEST(EchoLedger, ProgressIsTheNewestWriteEchoedAndANewSessionEndsTheOldWrites) {
  EchoLedger ledger;
  const auto now = EchoLedger::Clock::now();
  const EchoLedger::Round round = ledger.record(1, {{5, 0.1}, {6, 0.2}, {7, 0.3}}, {}, now);
  ASSERT_EQ(round.last - round.first, 2u);
  EXPECT_EQ(ledger.progress().level(), 0u);
  EXPECT_TRUE(ledger.take_echo(1, 6, 0.2, now));
  EXPECT_EQ(ledger.progress().level(), round.first + 1);
  EXPECT_TRUE(ledger.take_echo(1, 5, 0.1, now));
  EXPECT_EQ(ledger.progress().level(), round.first + 1) << "an older echo does not lower it";

  const EchoLedger::Round later = ledger.record(2, {{7, 0.3}}, {}, now);
  EXPECT_GE(ledger.progress().level(), round.last) << "nothing of session 1 is awaited any more";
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
      {"a write of an older session", {write(5, 0.25, milliseconds(0), 1)}, 2, false},
      {"a write echoed already", {write(5, 0.25, milliseconds(0)), update(5, 0.25, milliseconds(1), true)}, 1, false},
      {"a write of this session still awaited", {write(5, 0.25, milliseconds(0))}, 1, true},
  };
  for (const ForgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    const auto t0 = EchoLedger::Clock::now();
    replay(ledger, c.steps, t0);
    ledger.record(c.forget_in, {{6, 0.5}}, {}, t0);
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
      {"the last write, its echo lost", {write(5, 0.1, milliseconds(0)), write(5, 0.2, milliseconds(1))}, 0.2, true},
      {"an earlier write, Resolume read no further",
       {write(5, 0.1, milliseconds(0)), write(5, 0.2, milliseconds(1))}, 0.1, true},
      {"a value never written", {write(5, 0.1, milliseconds(0))}, 0.7, false},
      {"a write already echoed", {write(5, 0.1, milliseconds(0)), update(5, 0.1, milliseconds(2), true)}, 0.1, false},
      {"written to another parameter", {write(6, 0.1, milliseconds(0))}, 0.1, false},
      {"the new session wrote before the answer came",
       {write(5, 0.1, milliseconds(0)), write(5, 0.9, milliseconds(5), 2)}, 0.1, true},
      {"a trigger", {write(5, nullptr, milliseconds(0))}, nullptr, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoLedger ledger;
    const auto t0 = EchoLedger::Clock::now();
    replay(ledger, c.steps, t0);
    EXPECT_EQ(ledger.wrote_before(2, 5, c.answer), c.own);
    EXPECT_FALSE(ledger.wrote_before(2, 5, c.answer)) << "the first answer settles what the copy holds";
  }
}

}  // namespace
}  // namespace ovrel
