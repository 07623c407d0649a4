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

// At most this many writes of one parameter wait for their echo; the oldest goes first.
inline constexpr std::size_t kAwaitedPerParameter = 1024;

// How long a write of the program may still be on its way, whatever lateness has been seen: a set not
// reported by then is taken for lost (Resolume dropped it, or it changed nothing), and a trigger held by
// an unanswered subscription is let go.
inline constexpr std::chrono::milliseconds kInFlightFloor{3000};
// The least lateness a trigger's echo is awaited for (twice the lateness seen, and never less than this).
inline constexpr std::chrono::milliseconds kEchoWindowFloor{200};
// Late echoes of one round of triggers come together, within this of each other.
inline constexpr std::chrono::milliseconds kRoundSpread{50};
// How long a trigger whose echo is overdue is remembered, to tell its late echo by.
inline constexpr std::chrono::seconds kOverdueMemory{30};

// What a parameter update is to the program.
enum class UpdateOrigin {
  Change,  // the user's
  Echo,    // the program's own write
  // The program's own write, applied after a change of the user's to that copy: the copy now holds the
  // program's older value and needs the user's newest one back.
  EchoOverChange,
};

// A subscription's answer, as the ledger saw it.
struct AnswerOrigin {
  bool barrier = false;        // the answer to a subscription sent behind a round of triggers
  std::uint64_t sequence = 0;  // the subscription it answers (0: none the ledger awaited)
};

// The program's writes that Resolume has not reported yet, for telling its echoes from the user's
// changes.
//
// What Resolume keeps, and all this rests on: a client's sets and triggers are applied in the order sent,
// and each change is reported when it is applied, so the reports of one parameter come in the order its
// writes were applied; the user's own moves are applied and reported at once, so one may be reported
// before a write sent earlier but applied later, which then lands over it. A set that changes nothing may
// or may not be reported, and so may a trigger. Whether a subscription is answered when it is read or only
// once what was read before it has been applied is not known, nor how late Resolume applies (up to
// seconds under load): an answer, or a report of one parameter, proves nothing about another's writes.
//
// Sets. A report of a parameter is the echo of the oldest write to it still on its way whose value it
// carries (the oldest within the echo window, if any: an older one is left from a stall); the writes to it
// sent before that one were applied first and changed nothing: they are let go. A set not reported within
// the in-flight horizon (twice the lateness seen, at least kInFlightFloor) is taken for lost, and so is
// one not reported within the echo window once a write sent after it has been echoed: it changed nothing
// (a report of another parameter proves nothing, but it shows that Resolume is not that late now). Any
// other report is the user's. A write still awaited when the user's change of that copy is reported
// lands over it when its echo comes (`EchoOverChange`). The user's move of a copy to the value of a write
// on its way there reads as that write's echo; so the write stays as a shadow that its real, later report
// can still match while it may be on its way: within the lateness seen, or until a write sent after it is
// echoed. Matched after a change of the user's, it landed over it.
//
// Triggers carry no value: a report of a parameter is the echo of the oldest trigger there, if any. One is
// awaited within the echo window (twice the lateness seen, at least kEchoWindowFloor), and while the
// subscription sent behind its round is unanswered (at most kInFlightFloor): when Resolume answers in
// turn, that answer comes after the trigger was applied and reported. A report of a parameter whose
// trigger is overdue bears out a lateness not seen before when it is a second overdue report of the same
// round within kRoundSpread of the first, or, for a round of a single trigger, one as late as the overdue
// report before it: then it is that trigger's echo, and the lateness seen rises to it. Otherwise it is the
// user's, and takes the overdue trigger with it. So a Resolume later than ever seen costs at most one
// round taken for the user's, never a loop.
//
// The lateness seen is the highest of: the age of an echo matched, of a barrier's answer, of a late echo
// borne out. It starts anew with each session.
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
// Every echo raises the progress mark to its write's sequence number: writers wait on it to stay close
// to Resolume (`progress`). It only paces: it proves nothing about other parameters' writes.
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
  // order, before anything recorded after them.
  Round record(std::uint64_t session, std::vector<WrittenValue> writes, const std::vector<boost::json::value>& known,
               Clock::time_point now = Clock::now());

  // Records a subscription of the parameter about to be sent; its sequence number. A barrier follows the
  // round recorded last, a round of triggers: while it is unanswered, those triggers are awaited.
  std::uint64_t record_subscription(std::uint64_t session, std::int64_t parameter_id, bool barrier,
                                    Clock::time_point now = Clock::now());

  // A recorded write or subscription that was not sent after all.
  void withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence);

  // What an update of the parameter in `session` is (`value`: null when it carries none); the write it
  // echoes is taken off.
  UpdateOrigin take_update(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                           Clock::time_point now = Clock::now());

  // A subscription's answer for the parameter in `session`: the subscription it answers is taken off.
  AnswerOrigin take_answer(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());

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

  // The lateness seen in the current session.
  Clock::duration lateness();

  // How many writes of the parameter await their echo in `session` (those taken for lost not counted).
  std::size_t awaiting(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());
  // The parameters the ledger keeps anything for.
  std::vector<std::int64_t> parameter_ids();

  // The parameter left the program's hands (its id was replaced): what is kept for it goes, unless it has
  // writes of `session`, the current one, still awaiting their echo; those go by the rules above.
  void forget(std::uint64_t session, std::int64_t parameter_id);

  void clear();

 private:
  struct Sent {
    std::uint64_t sequence = 0;
    std::uint64_t round = 0;
    Clock::time_point sent_at;
    bool trigger = false;
    boost::json::value value;   // sets only
    bool after_change = false;  // a user's change of the parameter was reported while it waited
  };
  // A set whose echo was matched by a report that may have been the user's move to its value.
  struct Shadow {
    std::uint64_t sequence = 0;
    Clock::time_point sent_at;
    boost::json::value value;
    bool after_change = false;
  };
  struct Subscription {
    std::uint64_t sequence = 0;
    Clock::time_point sent_at;
    bool barrier = false;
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
    std::deque<Sent> awaiting;  // oldest first; triggers whose echo is overdue included
    std::deque<Shadow> shadows;
    std::deque<Subscription> subscriptions;
    // Values of earlier sessions' sets never echoed, until a subscription's answer settles them.
    std::deque<boost::json::value> unconfirmed;
    std::deque<RestWrite> by_rest;  // oldest first
  };
  // A round as far as its triggers go.
  struct RoundState {
    std::size_t triggers = 0;
    Clock::time_point sent_at;
    std::uint64_t barrier = 0;  // the subscription sent behind it, until answered
  };
  // A report taken for the user's although a trigger there was overdue.
  struct Overdue {
    std::uint64_t round = 0;
    Clock::time_point at;
    Clock::duration age{};
  };

  // With the lock held: a newer session ends every write of the older ones.
  void adopt_locked(std::uint64_t session);
  // With the lock held: the parameter's writes in `session`, those taken for lost let go.
  Parameter& current_locked(Parameter& parameter, std::uint64_t session, Clock::time_point now);
  Clock::duration in_flight_horizon_locked() const;
  Clock::duration echo_window_locked() const;
  bool trigger_awaited_locked(const Sent& sent, Clock::time_point now) const;
  void seen_lateness_locked(Clock::duration age);
  void echoed_locked(std::uint64_t sequence, Clock::time_point now);
  UpdateOrigin take_trigger_report_locked(Parameter& parameter, Clock::time_point now);
  UpdateOrigin take_set_report_locked(Parameter& parameter, const boost::json::value& value, Clock::time_point now);
  void prune_locked(Clock::time_point now);
  RoundState* round_locked(std::uint64_t round);
  const RoundState* round_locked(std::uint64_t round) const;
  void end_rounds_locked();
  void end_barrier_locked(std::uint64_t sequence);

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  // Rounds in the order recorded: round `first_round_ + i` at index i.
  std::deque<RoundState> rounds_;
  std::uint64_t first_round_ = 1;
  std::deque<Overdue> overdue_;
  std::uint64_t session_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_round_ = 1;
  std::uint64_t next_rest_token_ = 1;
  std::uint64_t last_round_ = 0;
  Clock::duration lateness_{};
  std::uint64_t echoed_through_ = 0;
  Clock::time_point last_progress_{};
  std::size_t prune_above_ = 256;
  runtime::Watermark progress_;
};

}  // namespace ovrel
