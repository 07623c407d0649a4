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
  bool barrier = false;        // the answer to a subscription sent only to learn how far Resolume has read
  std::uint64_t sequence = 0;  // the subscription it answers (0: none the ledger awaited)
};

// The program's writes and subscriptions that Resolume has not answered yet, for telling its echoes from
// the user's changes.
//
// It rests on Resolume's order (not documented, but what it was seen to do): it reads the one WebSocket
// in order, applies each message as it reads it, and reports every change it applies, the user's in its
// own interface too, in the order it applied them; a subscription is answered as it is read. A set that
// changes nothing may or may not be echoed, and so may a trigger.
//
// So everything sent over the WebSocket gets a sequence number in the order it goes on the wire. An
// update of a parameter is the echo of the oldest write to it still awaited whose value it carries (for a
// trigger: any update of that parameter); every other update is the user's. Once Resolume has answered
// something (an echo or a subscription's answer), it has read everything sent before it, and whatever
// of that has not been answered never will be: it changed nothing, or it was a trigger Resolume does not
// echo. Those writes are let go.
//
// A user's change of a parameter that still awaits writes came before Resolume applied them, or after a
// write that changed nothing. When the echo of such a write comes after all, it landed over the user's
// change (`EchoOverChange`); a write never echoed never does.
//
// A trigger has no value to tell its echo by. When nothing sent after it is answered, it would wait for
// good and swallow the user's next trigger of that copy, so the program sends a subscription of the
// same parameter behind every round of triggers (`record_subscription` with `barrier`): Resolume always
// answers one, and that answer lets the triggers go.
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
// The highest sequence number answered is the progress mark that writers wait on to stay close to
// Resolume (`progress`).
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

  // Records writes about to be sent in session `session`. `known[i]` is the value Resolume last reported
  // for write i's parameter in this session (null: none). They must go on the wire in this order, before
  // anything recorded after them.
  Round record(std::uint64_t session, std::vector<WrittenValue> writes, const std::vector<boost::json::value>& known);

  // Records a subscription of the parameter about to be sent; its sequence number.
  std::uint64_t record_subscription(std::uint64_t session, std::int64_t parameter_id, bool barrier);

  // A recorded write or subscription that was not sent after all.
  void withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence);

  // What an update of the parameter in `session` is (`value`: null when it carries none); the write it
  // echoes is taken off.
  UpdateOrigin take_update(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value);

  // A subscription's answer for the parameter in `session`: the subscription it answers is taken off.
  AnswerOrigin take_answer(std::uint64_t session, std::int64_t parameter_id);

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

  // The highest sequence number that Resolume has answered, or that a new session left behind.
  runtime::Watermark& progress() { return progress_; }
  // When the progress mark last rose.
  Clock::time_point last_progress();

  // How many writes of the parameter await their echo in `session` (what is let go not counted).
  std::size_t awaiting(std::uint64_t session, std::int64_t parameter_id);
  // The parameters the ledger keeps anything for.
  std::vector<std::int64_t> parameter_ids();

  // The parameter left the program's hands (its id was replaced): what is kept for it goes, unless it has
  // writes of `session`, the current one, still awaiting their echo; those go by the rules above.
  void forget(std::uint64_t session, std::int64_t parameter_id);

  void clear();

 private:
  enum class Kind { Set, Trigger, Subscription, Barrier };
  struct Sent {
    std::uint64_t sequence = 0;
    Kind kind = Kind::Set;
    boost::json::value value;  // sets only
    bool after_change = false;  // a user's change of the parameter was reported while it waited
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
    std::deque<Sent> awaiting;  // oldest first
    // Values of earlier sessions' sets never echoed, until a subscription's answer settles them.
    std::deque<boost::json::value> unconfirmed;
    std::deque<RestWrite> by_rest;  // oldest first
  };

  // With the lock held: a newer session ends every write of the older ones.
  void adopt_locked(std::uint64_t session);
  // With the lock held: the parameter's writes in `session`, those Resolume has read past let go.
  std::deque<Sent>& awaiting_locked(Parameter& parameter, std::uint64_t session);
  // With the lock held: Resolume has answered what was sent as `sequence`.
  void answered_locked(std::uint64_t sequence);
  void prune_locked();

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  std::uint64_t session_ = 0;
  std::uint64_t next_sequence_ = 1;
  std::uint64_t next_rest_token_ = 1;
  // The newest write or subscription Resolume answered: everything sent before it has been read.
  std::uint64_t answered_through_ = 0;
  Clock::time_point last_progress_{};
  std::size_t prune_above_ = 256;
  runtime::Watermark progress_;
};

}  // namespace ovrel
