#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "support/propagation_session.h"

namespace ovrel::test {

// How Resolume is later than the program has seen it, during a drag.
struct Lateness {
  enum Kind {
    ReportsHeld,  // the program's writes applied at once, their reports held back
    AppliedLate,  // every write applied this late
    Stalled,      // nothing applied for this long, then the backlog in order at once
  } kind;
  std::chrono::milliseconds amount;
};
std::string name_of(const Lateness& lateness);

// A person's switch of a Control's parameter: copy 0 to `to`, copy 1 back to `from` `first_gap` later,
// and copy 1 to `to` again `second_gap` after that.
struct SwitchBack {
  const char* name;
  const std::vector<std::int64_t> PropagationSession::*ids;
  boost::json::value from;
  boost::json::value to;
};

// A parameter of a Control, and the values a case moves it between: the first is where every copy starts.
struct MovedParameter {
  const char* name;
  const std::vector<std::int64_t> PropagationSession::*ids;
  std::vector<boost::json::value> values;
};

// One move of the user's: a copy to one of the parameter's values, `gap` after the move before. With
// `once_landed`, the gap counts from when that copy holds the value of the move before (the program's
// write of it has landed there).
struct Move {
  std::size_t copy;
  std::size_t value;
  std::chrono::milliseconds gap{0};
  bool once_landed = false;
};

// The user's moves meeting the program's writes of the same value, on their way or just echoed: once
// quiet, every copy holds `ends` (the user's last move).
struct MovesMeetingWrites {
  const char* name;
  const MovedParameter* parameter;
  std::vector<Move> moves;
  std::size_t ends;
  std::optional<std::size_t> never_written;  // a copy the program must leave alone throughout
  bool last_copy_steady = false;             // the last move's copy is not written after it
  // The user's last move is to the value of the program's write still on its way to that copy: nothing
  // tells it from that write landing early (a round may be applied in parts), so the copies end together
  // on whichever the program reads.
  bool meets_a_write_on_its_way = false;
};

// The cases of a Resolume whose lateness comes and goes, each to be run in a session of its own or one
// after another in one session. Each case starts with a move that Resolume follows promptly and ends once
// everything is quiet; its checks are expectations, so that the next case still runs.
class LatenessCases : public PropagationSession {
 protected:
  explicit LatenessCases(std::vector<std::int64_t> layers = {10, 11, 12}) : PropagationSession(std::move(layers)) {}

  // Resolume busy for five seconds (every write applied two seconds late) while the user drags, taps and
  // switches, then prompt again; returns once that is all applied and quiet.
  void busy_once();
  // For `duration`, Resolume reports nothing of the program's (its writes applied, or dropped), as the
  // user moves, taps and then stays idle; returns once it has passed and everything is quiet.
  void silent_stall(std::chrono::milliseconds duration, bool applied);

  // The switch: every copy ends on the user's last move, and copy 1 is not written after it.
  void check_switch_back(const SwitchBack& change, std::chrono::milliseconds second_gap);
  // 100 moves of copy 0, each once the others hold the one before: every move reaches them, copy 0 is
  // never written.
  void check_knob();
  // Taps on the given copies in turn, `apart` with the offsets given in turn: each reaches every other copy
  // once. `allowance`: extra fires allowed per copy.
  void check_taps_in_turn(const std::vector<std::size_t>& copies, std::chrono::milliseconds apart,
                          const std::vector<std::chrono::milliseconds>& offsets, std::size_t taps,
                          std::chrono::milliseconds lateness = std::chrono::milliseconds(0), std::size_t allowance = 0);
  // Every check of a Resolume prompt again.
  void check_prompt_cases();

  // The user drags copy 0 for three seconds while Resolume is later than ever seen (after one second was
  // seen); with `move_copy_1`, then moves copy 1 before the backlog lands. Nothing moves backwards, no value
  // of the drag is set on copy 0, and every copy ends on the user's last move.
  void check_late_drag(const Lateness& lateness, bool move_copy_1);

  // The sequences of a Resolume that applies the program's writes this late.
  static std::vector<MovesMeetingWrites> moves_meeting_writes(std::chrono::milliseconds lateness);
  // The moves of one sequence, Resolume applying the program's writes `lateness` late; and every sequence
  // of that lateness in turn.
  void check_moves(const MovesMeetingWrites& sequence, std::chrono::milliseconds lateness);
  void check_moves_meeting_writes(std::chrono::milliseconds lateness);
  // Resolume reports triggers back and stalls for `stall` (longer than the program keeps a trigger nothing
  // reported) while the user taps the given copies, two seconds apart: each tap reaches every other copy
  // once.
  void check_taps_during_stall(std::chrono::milliseconds stall, const std::vector<std::size_t>& tapped);
  // Four copies: a tap on copy 0, then a second later a chord on some of the copies its round went to:
  // each tap reaches every other copy once. Needs a fixture of four layers.
  void check_chord(const std::vector<std::size_t>& chord);
  // Two copies, each of the program's writes applied a seeded draw of 300 to 2500 ms late: one tap on copy
  // 0 fires copy 1 once and copy 0 never.
  void check_lone_tap(std::uint64_t seed);

  // A long session: `phases` phases of eight seconds, each with a lateness drawn from 0 to 2.5 s, reports
  // held back now and then, drags, taps and switches; each phase checked once quiet.
  void long_session(std::uint64_t seed, int phases);
};

}  // namespace ovrel::test
