#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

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

// At most this many writes of one parameter wait for their report; the oldest goes first.
inline constexpr std::size_t kAwaitedPerParameter = 1024;

// What a parameter update is to the program.
enum class UpdateOrigin {
  Change,  // the user's
  Echo,    // the program's own write, or a report that changes nothing
  // The program's own write, landed after a change of the user's to that copy (or sent over a link that
  // dropped since, which may land over anything): the copy now holds the program's older value and needs
  // the user's newest one back.
  EchoOverChange,
};

// The program's writes that Resolume has not reported yet, for telling its echoes from the user's changes.
//
// What Resolume keeps, and all this rests on: a client's sets and triggers are applied in the order sent
// and each change is reported when applied, so one parameter's reports come in the order its writes were
// applied; the user's own moves are applied and reported at once, so one may come before a write sent
// earlier and applied later, which then lands over it. Nothing else: not how late a write is applied (that
// comes and goes, seconds when busy, minutes when stalled), not that the writes sent together are applied
// together, not that a write is reported at all (a set that changes nothing, a trigger, a copy whose effect
// the user just removed), not that a report or an answer of one parameter says anything of another's
// writes, not that what Resolume did earlier holds now.
//
// So each parameter is read on its own, by its own reports, and never by time:
// - A trigger's report is the report of the oldest trigger sent there and not matched yet; with none left,
//   it is the user's tap.
// - A set's report is the echo of the oldest set sent there with that value and not matched yet. The sets
//   its session sent there before it are let go: Resolume applied them first, and what they had to report
//   has come (or, outside what Resolume promises, never will); unless the report may be a dropped link's
//   write landing (below).
// - A report of the value that copy last reported, with nothing of the program's awaited there, changes
//   nothing and is nobody's move (Resolume may report a set that changed nothing).
// - Any other report is the user's. The sets still awaited there land after it: their echoes give the copy
//   the user's newest value back (`EchoOverChange`).
// A write is matched by at most one report and a report matches at most one write; nothing is let go by
// time, so however late a report comes it finds its write.
//
// A link that drops leaves its writes awaited: Resolume may have read some and apply them late, reported in
// the next session in no order with that session's writes, and lost the rest. Until the new session has
// settled a copy, a report there may be of any of them: a set of an ended session never lets another go,
// its echo may land over anything (`EchoOverChange`), and a report taken for it may have been of this
// session's write of the value, which then may have landed already (`shadowed`).
// The new session settles a copy once Resolume has answered its subscription and has shown it holding the
// value of the newest set this session sent there (by a report, or by the answer when no other value of this
// session was still to land before it), or on the answer when this session sent it nothing; a trigger copy
// once answered. What the dropped link left there is let go then, with this session's sets up to its newest
// and its triggers whose reports may have been taken for the dropped link's: all of them have landed, will
// land changing nothing, or never will. From then on no report there is taken for the dropped link's: the
// user's later moves and taps are the user's. The values let go are kept (`let_go`): a report of one beside
// this session's set of it may be the old write landing, so it lets none of this session's other sets go.
// An answer that shows a copy holding this session's newest set there (no other value of this session still
// to land before it) is done with those sets, in any session: the set may land changing nothing, which
// Resolume need not report.
//
// Why no sequence of reports makes the program write without end. The program writes only when a report is
// read as the user's (a round to the Control's other copies), when an echo lands over a change (the
// Control's newest value to that one copy, once it has held what landed for a moment), when a new session's
// answer shows a copy without that value, or when a copy's id is learned. Triggers: a report is read as the
// user's only when every trigger sent to that copy and not let go has been matched, so the taps read so
// there number at most the reports beyond the program's triggers there, which are the user's taps and the
// triggers let go that fire after all (a trigger is reported once at most): N taps send at most N rounds,
// and fire each copy at most N times, and the finitely many triggers a dropped link left add at most one
// round each. Sets: the reports of one session's writes come in their order, so a report of the program's
// set goes astray (read as the user's) only after a report it did not make took its write away: a move of
// the user's to the very value of a write on its way there, or a write let go landing; each such report of
// the user's takes at most the writes awaited at that copy, and the rounds sent for the reports gone astray
// are matched by their own reports. A dropped link's writes are finite, as the ended session makes no new
// ones, and none of them can take a write of this session away with those sent before it: before the copy
// is settled a report taken for one of them lets none of this session's go, and after, one landing beside
// this session's set of its value takes only that set, whose own report then takes the next of that value
// or is read as the user's, once. Letting them go at settle takes away at most this session's sets before
// its newest there, each reported at most once. So each move of the user's, and each write a dropped link
// left, brings a bounded number of writes, and a set that would change nothing is never sent: once the user
// stops and Resolume has applied what it was sent, the reports run out, and so do the writes.
//
// What this costs, where the reports cannot tell: a person's move of a copy to the very value of a write on
// its way there is read as that write's echo (the copies end on what the program sent after it); a tap on a
// copy whose trigger from the program was never reported is read as that trigger's report (so with a
// Resolume that never reports triggers, taps on copies in turn are lost, and no copy fires more often than
// tapped); a write of a dropped link applied after the new session settled its copy is read as the user's
// move there, and so is a set this session sent there before its newest when the report that settled the
// copy was the dropped link's (the copies follow it, and agree).
//
// A set that would change nothing is never sent: of the value Resolume last reported in this session, or of
// the newest set of this session still awaited there.
//
// Writes by REST (while no session is open, or when the queue is closed) are outside the WebSocket's order.
// Their values are the program's own, in any session, until Resolume reports them, or until the parameter's
// subscription is answered, or a set of it echoed, that was sent after the PUT was answered. A PUT reported
// after another report of that parameter landed over it, as an echo over a change does.
//
// Every echo of this session raises the progress mark to its write's sequence number: writers wait on it
// to stay close to Resolume (`progress`). It only paces.
//
// No time constant; the bound kAwaitedPerParameter (1,024 writes of one parameter).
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
  Round record(std::uint64_t session, std::vector<WrittenValue> writes, const std::vector<boost::json::value>& known);

  // Records a subscription of the parameter about to be sent; its sequence number.
  std::uint64_t record_subscription(std::uint64_t session, std::int64_t parameter_id);

  // A recorded write or subscription that was not sent after all.
  void withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence);

  // What an update of the parameter in `session` is (`value`: null when it carries none); the write it
  // echoes is taken off.
  UpdateOrigin take_update(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value);

  // A change of the user's to the parameter learned otherwise than by an update (a new session's answer
  // shows it moved while the program was away): the program's writes still awaited there land after it.
  void take_change(std::uint64_t session, std::int64_t parameter_id);

  // A subscription's answer for the parameter in `session`, showing `value` (null: none, as for a trigger):
  // the subscription it answers is taken off, and the copy may be settled. Whether the value is one the
  // program wrote there and Resolume never reported (as `wrote_before` tells).
  bool take_answer(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value);

  // Whether a subscription's answer in `session` reports a value the program wrote to the parameter and
  // Resolume never reported: in an earlier session over the WebSocket, or by REST. What the program itself
  // did, not a change the user made while the link was down. Such a set of an earlier session is taken off;
  // REST values whose PUT was answered before the subscription `answered` (its sequence number; 0: none)
  // was sent go.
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

  // How many of the program's writes to the parameter are still awaited (of any session; none once
  // `session` is no longer the current one).
  std::size_t awaiting(std::uint64_t session, std::int64_t parameter_id);
  // The parameters the ledger keeps anything for.
  std::vector<std::int64_t> parameter_ids();

  // The parameter left the program's hands (its id was replaced, or nothing routes it any more): what is
  // kept for it goes, unless it has writes of `session`, the current one, still awaited; those stay, and
  // so does what they need.
  void forget(std::uint64_t session, std::int64_t parameter_id);

  void clear();

 private:
  // One write of the program to a parameter, not matched by a report yet.
  struct Write {
    std::uint64_t sequence = 0;
    std::uint64_t session = 0;
    boost::json::value value;  // null: a trigger
    // A change of the user's to that copy was reported since it was sent, or its session ended: when it
    // lands, the copy needs the user's newest value back.
    bool over_change = false;
    // A report of its value was taken for an ended session's write of it: it may have landed already.
    bool shadowed = false;
    // The copy was heard holding its value after it was sent, with no other value of its session still to
    // land before it: it has landed, or will land changing nothing.
    bool heard = false;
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
    std::deque<Write> writes;  // oldest first, every session's
    std::deque<std::uint64_t> subscriptions;
    std::deque<RestWrite> by_rest;  // oldest first
    // The newest report of the parameter in session `reported_in`.
    boost::json::value last_value;
    std::uint64_t reported_in = 0;
    // The program has set it (it takes values, not triggers).
    bool takes_sets = false;
    // Writes of an ended session were awaited there when this one began, and this session has not settled
    // the copy yet: an echo there may be of any of them.
    bool inherited = false;
    // The session whose subscription of it Resolume has answered.
    std::uint64_t answered_in = 0;
    // The values of the sets let go there unheard when the copy was settled, each once: Resolume may still
    // apply them, at any time.
    std::deque<boost::json::value> let_go;
  };

  void adopt_locked(std::uint64_t session);
  void progressed_locked(std::uint64_t sequence);
  UpdateOrigin take_report_locked(Parameter& parameter, const boost::json::value& value);
  UpdateOrigin take_rest_locked(Parameter& parameter, const boost::json::value& value);
  bool wrote_before_locked(Parameter& parameter, const boost::json::value& value, std::uint64_t answered);
  // Whether a set of `value` was let go there unheard.
  static bool was_let_go(const Parameter& parameter, const boost::json::value& value);
  // This session's newest set awaited there, or the end.
  std::deque<Write>::iterator newest_set_locked(Parameter& parameter);
  // The copy was heard holding `value`: this session's newest set there may be done with.
  void hear_locked(Parameter& parameter, const boost::json::value& value, bool answer);
  // Lets go what an ended session left at the copy once this session has settled it.
  void settle_locked(Parameter& parameter);
  // The user changed the parameter: whatever of the program's is still to come lands after it.
  static void changed_locked(Parameter& parameter);
  void drop_locked(Parameter& parameter, std::deque<Write>::iterator write);
  void prune_locked();

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  // Writes of ended sessions still awaited, in all parameters: most records need not look for them.
  std::size_t older_writes_ = 0;
  std::uint64_t session_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_rest_token_ = 1;
  std::uint64_t echoed_through_ = 0;
  Clock::time_point last_progress_{};
  std::size_t prune_above_ = 256;
  runtime::Watermark progress_;
};

}  // namespace ovrel
