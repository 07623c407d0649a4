#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "resolume/recent_lateness.h"
#include "runtime/watermark.h"

namespace ovrel {

// True when two parameter values are the same to Resolume. Integers only when equal. Other numbers when
// they round to the same single-precision float: Resolume may keep a range's value as a float and hand
// it back so, which merges nothing a person can set apart (30000.0 and 30000.0005 are one float, 30000.0
// and 30000.02 are not). Anything else exactly.
bool same_parameter_value(const boost::json::value& a, const boost::json::value& b);

// One write of the program; a null value is a trigger.
struct WrittenValue {
  std::int64_t parameter_id = 0;
  boost::json::value value;
};

// At most this many writes of one parameter wait for their echo; the oldest goes first.
inline constexpr std::size_t kAwaitedPerParameter = 1024;
// Reports of writes that Resolume applied together reach the program within this of each other.
inline constexpr std::chrono::milliseconds kReportSpread{50};
// How long a trigger of the program that nothing reported is kept, to tell its late echo by.
inline constexpr std::chrono::seconds kTriggerMemory{30};

// What a parameter update is to the program.
enum class UpdateOrigin {
  Change,  // the user's
  Echo,    // the program's own write
  // The program's own write, applied after a change of the user's to that copy: the copy now holds the
  // program's older value and needs the user's newest one back.
  EchoOverChange,
  // The first report of a round of the program's triggers, or the user's: `settle` tells which once
  // kReportSpread has passed.
  Undecided,
};

// The program's writes that Resolume has not reported yet, for telling its echoes from the user's
// changes.
//
// What Resolume keeps, and all this rests on: a client's sets and triggers are applied in the order sent,
// and each change is reported when it is applied, so the reports of one parameter come in the order its
// writes were applied; the user's own moves are applied and reported at once, so one may be reported
// before a write sent earlier but applied later, which then lands over it. A set that changes nothing may
// or may not be reported, and so may a trigger. How late Resolume applies is not known and comes and goes
// (up to seconds when busy, minutes when stalled), nor whether a subscription is answered when read or
// once what was read before it has been applied: an answer is never taken as a sign of anything here.
//
// Sets are settled by evidence, never by time alone:
// - A report of a parameter is the echo of the oldest write to it still awaited whose value it carries,
//   however late it comes. The writes to that parameter sent before it were applied first and changed
//   nothing: they are let go.
// - One report may be the user's move of that copy to the very value on its way; a round of sets reported
//   whole is Resolume's. Such a round shows how late Resolume is, and that it applied what was sent before.
//   A set still unreported once a round sent after it was reported whole kReportSpread ago, and older than
//   the echo window, is let go: it changed nothing, or Resolume dropped it.
// - Any other report is the user's. A write still awaited when the user's change of that copy is reported
//   lands over it when its echo comes (`EchoOverChange`): that copy gets the user's newest value back.
//
// Where only time can tell, the echo window decides: twice the lateness Resolume shows now, never less than
// kEchoWindowFloor. That lateness is the latest echo of the newest round reported whole (or of triggers,
// below); it stands for max(kLatenessMemoryFloor, twice itself) after it was last shown, then is nothing
// again: a prompt round brings it down at once, and a busy moment is forgotten once nothing shows it.
// - A matched write may still land (its report was the user's move): it is remembered within the window,
//   and beyond it while no round sent after it was reported whole and sets sent after it are awaited. A
//   let-go write is remembered within the window and while sets sent after it are awaited. A later report
//   of such a value is that write landing (over the user's change, if one came between), never a change.
//
// Triggers carry no value. Resolume applies a round of them together and reports each in turn, or none.
// - In a round of two or more, a report of the first trigger there is the echo only when the next one's
//   report follows within kReportSpread (`Undecided` until then): a person taps one copy, not the round's
//   copies in the round's order within milliseconds. A report of a later trigger of the round is its echo
//   when the one before it was reported within kReportSpread, whatever that report was first taken for;
//   while the one before is not reported, it is the user's (the echo would come after that one's). A
//   report first taken otherwise is set right where it still can be (one still undecided settles as the
//   echo), so that of a tap and an echo reported close together one counts, not both or neither. So
//   whether Resolume reports triggers or not, early or late, every tap is counted once; a chord of taps on
//   exactly a round's copies reads as its echo.
// - Resolume applies and reports a parameter's triggers in order: a report is the echo of the oldest
//   still to come there, or the user's, never a later one's; an echo lets go the triggers sent there
//   before it, so none is left behind to take a later echo there for the user's.
// - A trigger whose first report proved the user's is awaited again: its echo may still come, late. So a
//   person's tap on a copy with a trigger of the program's awaited there reaches the others kReportSpread
//   late: that is what telling costs. Whether Resolume reports triggers at all is never assumed.
// - A round of one trigger (a Control of two copies) can only be told by time: a report within the echo
//   window is its echo. A later report is the user's, unless it is as late (within an eighth, at least
//   kReportSpread) as the last such report and comes that long after it: then both were the program's
//   answers to its own late echoes, and the lateness rises to it. A person tapping two copies in turn at
//   a steady beat reads the same; either way the window falls again after its memory.
// - A trigger nothing reported is forgotten after kTriggerMemory.
//
// A set that would change nothing is never sent: of the value Resolume last reported, or of the newest
// write in flight. The writes of a session end with it, but their values are kept until a later
// session's subscription answers for the parameter: Resolume may have applied them and their echoes been
// lost with the link (`wrote_before`).
//
// Writes by REST (while no session is open, or when the queue is closed) are outside the WebSocket's
// order. Their values are the program's own, in any session, until Resolume reports them, or until the
// parameter's subscription is answered, or a set of it echoed, that was sent after the PUT was answered.
// A PUT reported after another report of that parameter landed over it, as an echo over a change does.
//
// Every echo raises the progress mark to its write's sequence number (a lone trigger's told by time
// alone does not): writers wait on it to stay close to Resolume (`progress`). It only paces.
//
// The time constants, all of them: kReportSpread (50 ms), kEchoWindowFloor (200 ms), kLatenessMemoryFloor
// (1 s), kTriggerMemory (30 s); and the bounds kAwaitedPerParameter (1,024 writes) and 64 remembered
// writes per parameter.
class EchoLedger {
 public:
  using Clock = std::chrono::steady_clock;

  // The writes of one round as recorded: their sequence numbers are [first, last], and `recorded[i]` says
  // whether write i is to be sent (false: it would change nothing). `first` > `last` when none is.
  struct Round {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::vector<bool> recorded;
    // The sequence number of each write recorded, 0 for those left out.
    std::vector<std::uint64_t> sequence;
  };

  // Records writes about to be sent in session `session`, as one round. `known[i]` is the value Resolume
  // last reported for write i's parameter in this session (null: none). They must go on the wire in this
  // order, together, before anything recorded after them.
  Round record(std::uint64_t session, std::vector<WrittenValue> writes, const std::vector<boost::json::value>& known,
               Clock::time_point now = Clock::now());

  // Records a subscription of the parameter about to be sent; its sequence number.
  std::uint64_t record_subscription(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());

  // A recorded write or subscription that was not sent after all.
  void withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence);

  // What an update of the parameter in `session` is (`value`: null when it carries none); the write it
  // echoes is taken off.
  UpdateOrigin take_update(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                           Clock::time_point now = Clock::now());

  // The oldest `Undecided` update of the parameter, kReportSpread after it came: `Echo` when the rest of
  // its round was reported meanwhile, `Change` when not (and when the session has ended: `Echo`, nothing is
  // to be done).
  UpdateOrigin settle(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());

  // A subscription's answer for the parameter in `session`: the subscription it answers is taken off; its
  // sequence number (0: none the ledger awaited).
  std::uint64_t take_answer(std::uint64_t session, std::int64_t parameter_id);

  // Whether a subscription's answer in `session` reports a value the program wrote to the parameter and
  // Resolume never reported: in an earlier session over the WebSocket, or by REST. What the program itself
  // did, not a change the user made while the link was down. The answer settles what the parameter holds:
  // the earlier sessions' values go, and so do REST values whose PUT was answered before the subscription
  // `answered` (its sequence number; 0: none) was sent.
  bool wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                    std::uint64_t answered);

  // A write by REST about to be sent; its token for `rest_answered`.
  std::uint64_t record_rest(std::int64_t parameter_id, boost::json::value value);
  // The PUT of that write was answered: applied, or not (then it is forgotten).
  void rest_answered(std::int64_t parameter_id, std::uint64_t token, bool applied);

  // The highest sequence number echoed, or that a new session left behind.
  runtime::Watermark& progress() { return progress_; }
  // When the progress mark last rose.
  Clock::time_point last_progress();

  // How late Resolume is now, as its recent echoes show (see RecentLateness).
  Clock::duration lateness(Clock::time_point now = Clock::now());

  // How many writes of the parameter await their echo in `session` (those let go not counted).
  std::size_t awaiting(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());
  // The parameters the ledger keeps anything for.
  std::vector<std::int64_t> parameter_ids();

  // The parameter left the program's hands (its id was replaced): what is kept for it goes, unless it has
  // writes of `session`, the current one, still awaiting their echo; those go by the rules above.
  void forget(std::uint64_t session, std::int64_t parameter_id);

  void clear();

 private:
  // A set awaiting its echo.
  struct Sent {
    std::uint64_t sequence = 0;
    std::uint64_t round = 0;
    Clock::time_point sent_at;
    boost::json::value value;
    bool after_change = false;  // a user's change of the parameter was reported while it waited
  };
  // A set whose report may still come: matched by a report that may have been the user's move to its
  // value, or let go unreported.
  struct Landing {
    std::uint64_t sequence = 0;
    Clock::time_point sent_at;
    boost::json::value value;
    bool after_change = false;
    bool matched = false;
  };
  enum class TriggerState : std::uint8_t {
    Awaited,
    Undecided,  // its report waits for the next trigger of the round
    Refuted,    // its report proved the user's: awaited again
    Echoed,
    TakenByUser,  // a report taken for the user's took it (a lone trigger, overdue)
    Lapsed,       // let go unreported
    Withdrawn,    // never sent
  };
  struct Member {
    std::int64_t parameter_id = 0;
    TriggerState state = TriggerState::Awaited;
    Clock::time_point at;  // when its state last changed by a report
  };
  // A round as far as its triggers go, in the order sent.
  struct RoundState {
    Clock::time_point sent_at;
    std::vector<Member> triggers;
    // Its sets, and how many of them were reported, the latest after how long.
    std::uint32_t sets = 0;
    std::uint32_t sets_echoed = 0;
    Clock::duration latest_echo{};
  };
  // A trigger of a parameter not echoed, taken or let go yet.
  struct TriggerRef {
    std::uint64_t sequence = 0;
    std::uint64_t round = 0;
    std::uint32_t index = 0;  // in its round's triggers
    Clock::time_point sent_at;
  };
  struct Subscription {
    std::uint64_t sequence = 0;
  };
  struct RestWrite {
    std::uint64_t token = 0;
    boost::json::value value;
    // Once answered: the first sequence number recorded after the answer (0: not answered yet).
    std::uint64_t answered_before = 0;
    // Resolume reported the parameter since the PUT was sent: a report of the PUT after that landed over it.
    bool reported_since = false;
  };
  struct Parameter {
    std::uint64_t session = 0;
    std::deque<Sent> sets;  // oldest first
    std::deque<Landing> landings;
    std::deque<TriggerRef> triggers;  // oldest first
    std::deque<Subscription> subscriptions;
    // Values of earlier sessions' sets never echoed, until a subscription's answer settles them.
    std::deque<boost::json::value> unconfirmed;
    std::deque<RestWrite> by_rest;  // oldest first
    // The newest report of a trigger there, and whether an echo was found for it yet.
    Clock::time_point trigger_reported_at{};
    bool trigger_report_claimed = true;
  };
  // A report taken for `Undecided`, until settled.
  struct UndecidedReport {
    std::uint64_t session = 0;
    std::int64_t parameter_id = 0;
    std::uint64_t round = 0;
    std::uint32_t index = 0;  // the trigger it may be the echo of
    Clock::time_point at;
    std::optional<UpdateOrigin> told;  // what it was found to be before its time to settle came
  };
  // A report of a round of one trigger taken for the user's although its trigger was there.
  struct SingleOverdue {
    Clock::time_point at;
    Clock::duration age{};
  };

  // With the lock held: a newer session ends every write of the older ones.
  void adopt_locked(std::uint64_t session);
  // With the lock held: what the passing of time and of echoes lets go, everywhere.
  void advance_locked(Clock::time_point now);
  // With the lock held: the parameter's writes in `session`, what is no longer awaited let go.
  Parameter& current_locked(Parameter& parameter, std::uint64_t session, Clock::time_point now);
  // An echo of the write `sequence`: it paces the writers, and when `shown` it is also a sign that
  // Resolume applied what was sent before it.
  void echoed_locked(std::uint64_t sequence, Clock::time_point now, bool shown = true);
  void let_go_set_locked(Parameter& parameter, std::deque<Sent>::iterator sent);
  bool set_awaited_after_locked(std::uint64_t sequence) const;
  UpdateOrigin take_set_report_locked(Parameter& parameter, const boost::json::value& value, Clock::time_point now);
  UpdateOrigin take_trigger_report_locked(Parameter& parameter, Clock::time_point now);
  UpdateOrigin take_lone_trigger_report_locked(Parameter& parameter, std::deque<TriggerRef>::iterator ref,
                                               Clock::time_point now);
  // The trigger at `ref` leaves its parameter's queue in `state`.
  void end_trigger_locked(Parameter& parameter, std::deque<TriggerRef>::iterator ref, TriggerState state,
                          Clock::time_point now);
  // The trigger `index` of the round was echoed, by the report being taken now or by one of its parameter's
  // reports just before: it leaves its parameter's queue, and so do the triggers sent there before it.
  void echo_member_locked(std::uint64_t round_id, std::uint32_t index, bool by_this_report, Clock::time_point now);
  // Whether a report not told yet waits on that trigger.
  bool pointed_at_locked(std::uint64_t round_id, std::uint32_t index) const;
  void prune_locked(Clock::time_point now);
  RoundState* round_locked(std::uint64_t round);
  Member* member_locked(std::uint64_t round, std::uint32_t index);
  // The nearest trigger of the round sent before `index` (nullptr: none).
  Member* previous_member_locked(RoundState& round, std::uint32_t index);
  void end_rounds_locked();

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  // The current session's sets awaiting their echo, by sequence number.
  struct AwaitedSet {
    std::int64_t parameter_id = 0;
    Clock::time_point sent_at;
  };
  std::map<std::uint64_t, AwaitedSet> awaited_sets_;
  // Echoes that raised the echoed mark in the last kReportSpread: the sequence number echoed and when.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> passes_;
  // Every set sent before this was passed by an echo at least kReportSpread ago.
  std::uint64_t settled_below_ = 0;
  // Rounds in the order recorded: round `first_round_ + i` at index i.
  std::deque<RoundState> rounds_;
  std::uint64_t first_round_ = 1;
  std::deque<UndecidedReport> undecided_;
  std::optional<SingleOverdue> single_overdue_;
  std::uint64_t session_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_round_ = 1;
  std::uint64_t next_rest_token_ = 1;
  RecentLateness lateness_;
  std::uint64_t echoed_through_ = 0;
  Clock::time_point last_progress_{};
  std::size_t prune_above_ = 256;
  runtime::Watermark progress_;
};

}  // namespace ovrel
