#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/propagation_session.h"

namespace ovrel::test {

// How a busy Resolume applies the program's writes for a while.
struct Busy {
  std::size_t every = 0;                   // in parts of this many writes,
  std::chrono::milliseconds pause{0};      // this long after the part before
  bool first_round_only = false;           // in parts only the first round the program sends
  std::chrono::milliseconds cost{0};       // each write this long after the one before
  std::chrono::milliseconds delay{0};      // every write this late

  // The longest Resolume keeps a write of the program's waiting, for the quiet after a case.
  std::chrono::milliseconds lateness() const { return std::max({pause, cost, delay}); }
};
std::string describe(const Busy& busy);

// The cases of a Resolume that leaves the program short of evidence: a round of writes applied in parts or
// one write at a time, a copy that never reports, a copy taken away by the user mid-round, two Controls
// moved at once, a single set never reported, a switch flicked back at once, and a session that showed one
// way of reporting and then another. Each case begins with a move Resolume follows promptly, ends once
// everything is quiet, leaves Resolume prompt and reporting again, and checks with expectations, so that
// the next case still runs. Needs a fixture of eight layers.
class BusyResolumeCases : public PropagationSession {
 protected:
  BusyResolumeCases() : PropagationSession(eight_layers()) {}
  static std::vector<std::int64_t> eight_layers();

  // The ways a round reaches Resolume in parts: 300, 100 and 60 ms between parts of one and of two writes,
  // then each write 100 and 60 ms after the one before.
  static std::vector<Busy> rounds_in_parts();

  // One tap on copy 0 of a Stutter on `copies` copies (three or eight), Resolume busy in each way in turn:
  // every other copy fires once, copy 0 never.
  void check_taps_in_parts(std::size_t copies);
  // The user drags copy 0 of the range while every write lands a second late and the first round in parts,
  // then while each write lands 100 and 60 ms after the one before: every copy ends on the drag's last
  // value, and the dragged copy is never written.
  void check_drags_in_parts();
  // One of the copies (the last of three, one of eight) has its triggers applied and never reported: a tap
  // on copy 0 fires every other copy once, copy 0 never.
  void check_muted_copies();
  // The user taps copy 0 and at once takes copy 2's Stutter away, every write 300 ms late: copy 1 fires
  // once, no copy more than once. Copy 2 of the Stutter is gone afterwards.
  void check_tap_as_copy_removed();
  // The user drags copy 0 and at the second move takes copy 2's Blur away, every write a second late:
  // copies 0 and 1 end on the drag's last value, copy 0 is never written. Copy 2 of the Blur is gone
  // afterwards.
  void check_drag_as_copy_removed();
  // A drag of the range and eight taps on the Stutter at the same time, each write 60 ms after the one
  // before: each Control ends as if it had been moved alone.
  void check_two_controls_at_once();
  // Taps on a Stutter Resolume never reports, then triggers of another Stutter reported half a second late,
  // then prompt: each later tap fires the other copy once and its own copy never.
  void check_lessons_forgotten();
  // One set to copy 1 applied and never reported; the user moves copy 0 to 0.4, then to 0.7, then copy 1
  // to 0.4: every copy ends on 0.4.
  void check_set_never_reported();
  // A switch on two copies: copy 0 turned on and followed; then the user turns copy 1 off and on again
  // 50 and 150 ms apart: both copies end on.
  void check_switch_flicked_back();

 private:
  struct TimedAct {
    std::chrono::milliseconds at;
    std::function<void()> act;
  };
  // The acts at their times from now, in order of time (as listed where two share one).
  void play(std::vector<TimedAct> acts);
  // The user's drag of copy 0 of the range: a move every 25 ms through values none of the session's moves
  // used, away from where the copies stand.
  std::vector<double> fresh_drag();
  std::vector<TimedAct> drag_of(const std::vector<double>& values);
  void be_busy(const Busy& busy);
  // However a case ended, Resolume prompt and reporting everything again, as the session's mode says.
  void at_ease();
  const std::vector<std::int64_t>& stutter_on(std::size_t copies);

  void check_tap_in_parts(std::size_t copies, const Busy& busy);
  void check_drag(const Busy& busy);
  void check_muted_copy(std::size_t copies, std::size_t muted);
  void check_switch_flicked_back(std::chrono::milliseconds apart);

  int drags_ = 0;
};

}  // namespace ovrel::test
