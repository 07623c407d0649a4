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

// What a parameter update is to the program.
enum class UpdateOrigin {
  Change,  // the user's
  Echo,    // the program's own write
  // The program's own write, applied after a change of the user's to that copy: the copy now holds the
  // program's older value and needs the user's newest one back.
  EchoOverChange,
  // A report of a write of a round whose other writes are not all reported yet, or the user's move to
  // that very value: `settle_due` tells which once the rest of the round had time to come.
  Undecided,
};

// An `Undecided` report, told.
struct SettledReport {
  std::int64_t parameter_id = 0;
  boost::json::value value;  // null: a trigger
  UpdateOrigin origin = UpdateOrigin::Change;
  // A set the user moved again since this report was taken: the newer move went on its way already, this
  // one must not follow it.
  bool superseded = false;
  std::chrono::steady_clock::time_point reported_at;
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
// Reports of different parameters are not promised to keep the order of their writes.
//
// The writes the program sends together form a round, and Resolume applies a round together: its
// changes are reported one after another, each within kReportSpread of the one before. That is the
// evidence that tells an echo from a person, for sets and triggers alike:
// - A report of a parameter may be the echo of the oldest trigger still awaited there, or of the oldest
//   set still awaited there that carries its value. In a round of two writes or more, it is the echo only
//   once every write of the round is reported so (`Undecided` until then); a set whose copy the user had
//   moved to its very value since it was sent may change nothing and go unreported, and does not count
//   as missing. Once the round's reports stop coming (kReportSpread after the last) without it whole,
//   each of them was the user's: a person moving or tapping part of a round's copies, or one copy to
//   the value on its way. Their writes are awaited again: they still land, and then the copy gets the
//   user's newest value back. So a chord of taps on exactly all of a round's copies, within
//   kReportSpread of each other, may read as its echo: nothing on the wire tells them apart.
// - A second report of a copy whose first still waits for its round: of the two, the later one goes with
//   the round if either does, and the earlier one was the user's. So a tap or a move just before a late
//   echo counts once, not twice or never.
// - A round of one write has no other report to go by. A report carrying its value is its echo however
//   late; a trigger's report is its echo however late, unless Resolume has been seen to get past the
//   program's triggers without reporting them (below), in which case only within the echo window.
// - A write echoed is done: a later report of its value is the user's. The one exception is a round
//   of one set, where the match may have been the user's move to the value on its way: it is remembered
//   within the echo window, and a later report of its value there is the write landing.
// - Any other report is the user's. A write still awaited when the user's change of that copy is
//   reported lands over it when its echo comes (`EchoOverChange`): that copy gets the user's newest
//   value back.
//
// Writes are let go only on evidence that Resolume got past them, never by time alone:
// - A round echoed lets go the writes sent before it to the same parameters: they were applied first,
//   and their reports, if any, have come.
// - A write still awaited once a round sent after it was echoed kReportSpread ago, and older than the
//   echo window, is let go: Resolume got past it without reporting it (it changed nothing, or was
//   dropped). A set let go so is remembered within the window and while sets sent after it are awaited,
//   since other parameters' reports may overtake it: a later report of its value is that write landing.
//   A trigger let go so shows that Resolume passes the program's triggers without reporting them.
//
// The echo window is twice the lateness Resolume shows now, never less than kEchoWindowFloor. That
// lateness is the latest echo of the newest round echoed; it stands for max(kLatenessMemoryFloor, twice
// itself) after it was last shown, then is nothing again: a prompt round brings it down at once, and a
// busy moment is forgotten once nothing shows it.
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
// Every echo, and every report that may be one, raises the progress mark to its write's sequence
// number: writers wait on it to stay close to Resolume (`progress`). It only paces.
//
// The time constants, all of them: kReportSpread (50 ms), kEchoWindowFloor (200 ms), kLatenessMemoryFloor
// (1 s); and the bounds kAwaitedPerParameter (1,024 writes) and 64 remembered writes per parameter.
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

  // True when the caller is to run the settling of `session`'s undecided reports: call `next_settle` and
  // `settle_due` until `next_settle` says nothing is left. Only one caller at a time is told so.
  bool claim_settling(std::uint64_t session);
  // When the oldest undecided report of `session` can be told; nothing when none is left (the claim then
  // ends).
  std::optional<Clock::time_point> next_settle(std::uint64_t session);
  // The undecided reports of `session` that can be told by `now`, in the order they came.
  std::vector<SettledReport> settle_due(std::uint64_t session, Clock::time_point now = Clock::now());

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

  // How many writes of the parameter await their echo in `session` (those let go not counted; a trigger
  // only within the echo window: nothing waits on it after that).
  std::size_t awaiting(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now = Clock::now());
  // The parameters the ledger keeps anything for.
  std::vector<std::int64_t> parameter_ids();

  // The parameter left the program's hands (its id was replaced): what is kept for it goes, unless it has
  // writes of `session`, the current one, still awaiting their echo; those go by the rules above.
  void forget(std::uint64_t session, std::int64_t parameter_id);

  void clear();

 private:
  enum class WriteState : std::uint8_t {
    Awaited,
    Reported,  // a report may be its echo: it waits for the rest of its round
    Echoed,
    LetGo,
    Withdrawn,
  };
  // One write of a round.
  struct Write {
    std::int64_t parameter_id = 0;
    std::uint64_t sequence = 0;
    boost::json::value value;  // null: a trigger
    WriteState state = WriteState::Awaited;
    bool after_change = false;  // a user's change of the parameter was reported while it waited
    // Its copy was moved to its very value since it was sent: applying it may change nothing, unreported.
    bool excusable = false;
    Clock::time_point reported_at{};
  };
  struct RoundState {
    Clock::time_point sent_at;
    std::vector<Write> writes;
    std::uint32_t sent = 0;      // writes not withdrawn
    std::uint32_t open = 0;      // writes awaited or reported
    std::uint32_t reported = 0;  // writes reported, waiting for the rest
    std::uint32_t excusable = 0;  // writes awaited that may go unreported
    std::uint32_t pending_reports = 0;  // undecided reports that name it
    Clock::time_point last_report_at{};
    Clock::duration latest_echo{};
  };
  // A write of the parameter still awaited or reported, in the order sent.
  struct WriteRef {
    std::uint64_t round = 0;
    std::uint32_t index = 0;
    std::uint64_t sequence = 0;
  };
  // A set let go unreported, or a round of one set matched, whose report may still come.
  struct Landing {
    std::uint64_t sequence = 0;
    Clock::time_point sent_at;
    boost::json::value value;
    bool after_change = false;
    bool matched = false;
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
    std::deque<WriteRef> writes;  // oldest first
    std::deque<Landing> landings;
    std::deque<Subscription> subscriptions;
    // Values of earlier sessions' sets never echoed, until a subscription's answer settles them.
    std::deque<boost::json::value> unconfirmed;
    std::deque<RestWrite> by_rest;  // oldest first
    // The newest report of the parameter in this session, and when it came.
    boost::json::value last_value;
    Clock::time_point last_report_at{};
    bool reported = false;
  };
  struct UndecidedReport {
    std::int64_t parameter_id = 0;
    std::uint64_t round = 0;
    std::uint32_t index = 0;
    boost::json::value value;
    std::optional<UpdateOrigin> told;
    bool superseded = false;
    Clock::time_point at;
  };

  void adopt_locked(std::uint64_t session);
  // Lets go what Resolume has shown it got past.
  void advance_locked(Clock::time_point now);
  void echoed_locked(std::uint64_t sequence, Clock::time_point now, bool shown);
  bool set_awaited_after_locked(std::uint64_t sequence) const;
  RoundState* round_locked(std::uint64_t round);
  Write* write_locked(const WriteRef& ref);
  // The write at `ref` is no longer awaited: it leaves its parameter's list and, once nothing names its
  // round, the round goes.
  void close_write_locked(Parameter& parameter, std::deque<WriteRef>::iterator ref, WriteState state);
  void release_round_locked(std::uint64_t round_id);
  void let_go_locked(Parameter& parameter, std::deque<WriteRef>::iterator ref, bool remember);
  // The writes of the parameter sent before `sequence` and not reported: Resolume applied them first.
  void let_go_older_locked(Parameter& parameter, std::uint64_t sequence);
  // Landings whose report cannot come any more go.
  void prune_landings_locked(Parameter& parameter, Clock::time_point now);
  // The round is reported whole: every report of it was its echo.
  void echo_round_locked(std::uint64_t round_id, Clock::time_point now);
  // The round's reports stopped coming before it was whole: each was the user's.
  void refute_round_locked(std::uint64_t round_id);
  // Rounds whose reports stopped coming before they were whole are refuted.
  void expire_locked(Clock::time_point now);
  // The user's change of the parameter to `value` was reported at `at`.
  void mark_changed_locked(Parameter& parameter, const boost::json::value& value, Clock::time_point at);
  UpdateOrigin take_report_locked(Parameter& parameter, std::int64_t parameter_id, const boost::json::value& value,
                                  Clock::time_point now);
  UpdateOrigin take_unawaited_set_locked(Parameter& parameter, const boost::json::value& value, Clock::time_point now);
  void prune_locked(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  std::unordered_map<std::uint64_t, RoundState> rounds_;
  // Writes awaited that may go unreported, in all rounds: most reports need not look for them.
  std::size_t excusable_writes_ = 0;
  // The current session's writes awaited or reported, by sequence number: their round and index.
  std::map<std::uint64_t, WriteRef> awaited_;
  // Echoes that raised the echoed mark in the last kReportSpread: the sequence number echoed and when.
  std::deque<std::pair<std::uint64_t, Clock::time_point>> passes_;
  // Every write sent before this was passed by an echo at least kReportSpread ago.
  std::uint64_t settled_below_ = 0;
  std::deque<UndecidedReport> undecided_;
  // Rounds with writes reported, waiting for the rest.
  std::vector<std::uint64_t> reporting_rounds_;
  bool settling_claimed_ = false;
  // Resolume was seen to get past a trigger of the program's without reporting it.
  bool passes_triggers_unreported_ = false;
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
