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

// True when two parameter values are the same to Resolume: numbers within a millionth (its own parsing and
// storage hand them back a little off), anything else exactly.
bool same_parameter_value(const boost::json::value& a, const boost::json::value& b);

// One write of the program; a null value is a trigger.
struct WrittenValue {
  std::int64_t parameter_id = 0;
  boost::json::value value;
};

// A write whose echo this long after a trigger of the program is the trigger's own.
inline constexpr std::chrono::milliseconds kEchoWindow{100};
// Echoes of writes sent this far apart never come back the other way round: once Resolume has echoed a
// write, a write sent this long before it whose echo has not come never will.
inline constexpr std::chrono::milliseconds kEchoOvertake{100};
// At most this many writes of one parameter wait for their echo; the oldest goes first.
inline constexpr std::size_t kAwaitedPerParameter = 1024;

// The program's writes that Resolume has not echoed yet.
//
// Resolume echoes a write that changes a parameter, in the order it reads them, however far behind it
// is; a user's change of that parameter comes as an update too. So an update is the echo of the
// program's own write when it carries a value the program wrote to that parameter in this session and
// has not seen echoed yet (numbers within a millionth), however late it comes; every other update is a
// change. Resolume need not echo a write that changes nothing, so the ledger never records one: a set
// of the value the parameter holds, or will hold once the writes awaiting their echo are applied, is
// left out and not sent. A write whose echo does not come all the same (Resolume ignored it, or the user
// set that value just before) is let go once Resolume has echoed a write the program sent kEchoOvertake
// or more after it: Resolume has read past it. The writes of a session end with it, but their values are
// kept until a later session's subscription tells what the parameter holds: Resolume may have applied
// them and their echoes been lost with the link (`wrote_before`).
//
// A trigger has no value to tell its echo by: an update less than kEchoWindow after the program
// triggered that parameter is taken for the trigger's echo.
//
// Every recorded write has a sequence number; the highest one echoed is the progress mark that writers
// wait on to stay close to Resolume (`progress`).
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

  // Records writes about to be sent in session `session` at `now`. `known[i]` is the value Resolume
  // last reported for write i's parameter in this session (null: none).
  Round record(std::uint64_t session, std::vector<WrittenValue> writes, const std::vector<boost::json::value>& known,
               Clock::time_point now);

  // A recorded write that was not sent after all.
  void withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence);

  // Whether an update of the parameter in `session` (its value, null when it carries none) is the echo
  // of one of the program's writes; the write it echoes is taken off.
  bool take_echo(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                 Clock::time_point now);

  // Whether a subscription's answer in `session` reports a value that the program wrote to the parameter
  // in an earlier session and never saw echoed: what the program itself did, not a change the user made
  // while the link was down. The answer settles what the parameter holds: those values go.
  bool wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value);

  // The highest sequence number that Resolume has echoed, or that a new session left behind.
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
  struct Write {
    std::uint64_t sequence = 0;
    boost::json::value value;  // null: a trigger
    Clock::time_point sent;
  };
  struct Parameter {
    std::uint64_t session = 0;
    std::deque<Write> awaiting;  // oldest first
    // Values of earlier sessions' writes never echoed, until a subscription's answer settles them.
    std::deque<boost::json::value> unconfirmed;
  };

  // With the lock held: a newer session ends every write of the older ones.
  void adopt_locked(std::uint64_t session, Clock::time_point now);
  // With the lock held: the parameter's writes in `session`, those Resolume has read past let go.
  std::deque<Write>& awaiting_locked(Parameter& parameter, std::uint64_t session, Clock::time_point now);
  void prune_locked();

  std::mutex mutex_;
  std::unordered_map<std::int64_t, Parameter> parameters_;
  std::uint64_t session_ = 0;
  std::uint64_t next_sequence_ = 1;
  // The newest write echoed: its sequence number and when it was sent.
  std::uint64_t echoed_through_ = 0;
  Clock::time_point echoed_sent_at_ = Clock::time_point::min();
  Clock::time_point last_progress_{};
  std::size_t prune_above_ = 256;
  runtime::Watermark progress_;
};

}  // namespace ovrel
