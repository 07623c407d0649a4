// The end-to-end explorer: for a seed, a person's drags, moves, switches and taps on two Controls of 2 to 8
// copies, played in real time against the whole program and a fake Resolume that keeps what Resolume
// promises and nothing more (writes late by their own amounts, a stall, rounds applied in parts, triggers
// and unchanged sets reported or not, a trigger copy that never reports the program's triggers, a dropped
// link, perhaps with writes Resolume never read). Once quiet, the program must have stopped writing, fired
// no copy more often than the person tapped (or Resolume applied a dropped link's triggers late), left a dragged copy alone during its drag, and brought every
// copy to one value: the person's last move where nothing can have been lost. After a dropped link the
// person then moves copies that may have missed writes back to the values lost, and taps trigger copies:
// every move is followed by every copy, and every tap fires each other copy once.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/propagation_session.h"

namespace ovrel::test {

// What Resolume does while a seed plays, within what it promises.
struct ExplorerResolume {
  Answers answers = Answers::InOrder;
  bool echo_triggers = false;
  bool echo_unchanged = false;
  std::chrono::milliseconds lateness_max{0};  // each write applied 0 to this late, never before an earlier one
  std::size_t split_every = 0;                // a round applied in parts of this many writes
  std::chrono::milliseconds split_pause{0};
  std::optional<std::chrono::milliseconds> stall_at;  // nothing applied from then for stall_for
  std::chrono::milliseconds stall_for{0};
  std::optional<std::size_t> muted_trigger;  // the trigger copy whose triggers from the program are never reported
  std::optional<std::chrono::milliseconds> drop_at;  // the link drops then; the program reconnects by itself
  // Resolume stops reading the link then, before it drops: the program's writes from then on are lost with it.
  std::optional<std::chrono::milliseconds> unread_from;

  std::string describe() const;
};

// One action of the person's, at a time from the start of the play.
struct ExplorerAction {
  enum Kind { Move, Toggle, Tap } kind = Move;
  std::chrono::milliseconds at{0};
  std::vector<std::size_t> copies;  // a move or a toggle: one copy; a tap: one, or several at once (a chord)
  double value = 0;                 // a move's: never used before in the run
  std::size_t drag = 0;             // the drag a move belongs to, counted from 1; 0: a single move
};

struct ExplorerSequence {
  std::uint64_t seed = 0;
  std::size_t value_copies = 0;    // a Blur's radius and its on/off switch
  std::size_t trigger_copies = 0;  // a Stutter's retrigger
  double start_value = 0;          // where copy 0's radius is moved, Resolume prompt, before the play
  ExplorerResolume resolume;
  std::vector<ExplorerAction> actions;
  // After a dropped link, once all is quiet: the person moves these radius copies away (to `away_value`) and
  // back to the last value moved before the drop, switches this switch copy off and on again (or on and
  // off), and taps these trigger copies in turn; each time every copy must follow, and each tap fire every
  // other copy once where Resolume reports triggers back.
  std::vector<std::size_t> later_moved;
  std::optional<std::size_t> later_switched;
  std::vector<std::size_t> later_tapped;
  double away_value = 0;

  // `played`: when each action was played, and what a toggle switched to (empty: not played).
  std::string describe(const std::vector<std::chrono::milliseconds>& played = {},
                       const std::vector<std::string>& notes = {}) const;
};

// Every draw of a seed, in this one function: the same seed always gives the same sequence.
ExplorerSequence explorer_sequence(std::uint64_t seed);

// The seeds that OVREL_EXPLORER_SEEDS names ("FIRST-LAST", or one seed), when it is set.
std::optional<std::pair<std::uint64_t, std::uint64_t>> explorer_seeds_from_environment();

// The whole app against the fake Resolume on eight layers, playing seeds one after another in one session.
class PropagationExplorer : public PropagationSession {
 protected:
  PropagationExplorer() : PropagationSession({10, 11, 12, 13, 14, 15, 16, 17}) {}

  // Plays the seeds in turn; a failing seed is reported with its sequence and the traffic before the end.
  // Stops after a seed the program never went quiet after.
  void explore(std::uint64_t first, std::uint64_t last);
  // One seed; false when the program never went quiet (the session is fit for no more seeds).
  bool explore(std::uint64_t seed);

 private:
  // Resolume prompt, as documented, every write reported.
  void be_prompt();
  // The seed's trigger copies: a Control with no trigger of the program's awaited when every one is to be
  // reported and counted exactly.
  std::vector<std::int64_t> trigger_copies_for(const ExplorerSequence& sequence);

  // After a dropped link: the sequence's later moves and taps, each followed by every copy; what went wrong.
  std::vector<std::string> play_later(const ExplorerSequence& sequence, const std::vector<std::int64_t>& radius,
                                      const std::vector<std::int64_t>& bypassed, const std::vector<std::int64_t>& triggers);

  std::vector<std::uint64_t> played_seeds_;
};

}  // namespace ovrel::test
