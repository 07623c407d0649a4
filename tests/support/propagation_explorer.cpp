/*
 * Explores program behaviour with seeded random scripts. `explorer_sequence` derives from a seed a
 * behaviour for the fake Resolume and a timed list of moves, toggles and taps, possibly with a
 * stall, a stop in reading, or a link drop. `explore` settles the Controls under prompt
 * conditions, applies the drawn behaviour, plays every event on time, waits for quiet, and then
 * checks trigger fire counts, writes made during drags, agreement between copies, and the final
 * value. After a drop, `play_later` checks later moves and taps. Seeds run one after another in
 * one session, and `be_prompt` resets the fake between them.
 */
#include "support/propagation_explorer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "services/service_context.h"

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Drawn from [low, high] the same way everywhere, whatever the library's distributions do.
std::int64_t draw(std::mt19937_64& rng, std::int64_t low, std::int64_t high) {
  // Uses the raw 64-bit output with a modulo, because the output of `mt19937_64` is fixed by the
  // standard, so a seed gives the same script everywhere. Both ends of the range are included; for
  // example, 2 to 8 gives seven values.
  return low + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(high - low + 1));
}

// Callers pass 2 to 8 copies, so the index lies in [0, copies - 1].
std::size_t draw_copy(std::mt19937_64& rng, std::size_t copies) {
  return static_cast<std::size_t>(draw(rng, 0, static_cast<std::int64_t>(copies) - 1));
}

milliseconds draw_ms(std::mt19937_64& rng, std::int64_t low, std::int64_t high) { return milliseconds(draw(rng, low, high)); }

// Apart from a move's own lateness: the program acts on a report within milliseconds, and a restore waits
// a quarter of a second; two seconds of nothing sent, with everything applied and reported, is the end.
constexpr auto kQuietFor = 2000ms;
// Beyond the seed's own lateness and stall: how long the program may take to stop writing.
constexpr auto kQuietMargin = 60s;
// The radius values of a seed start where the golden ratio's multiples put them, a step apart: seeds played
// in one session never share a value, so no write of an earlier seed can be taken for a move of this one.
constexpr double kValueStep = 2e-6;

// Takes the fractional part of the seed times the golden ratio and scales it into [0.05, 0.9). For
// example, seed 1 gives 0.618, which becomes 0.5753; seed 2 gives fraction 0.236, which becomes
// 0.2506.
double seed_base(std::uint64_t seed) {
  const double golden = 0.6180339887498949;
  const double spread = static_cast<double>(seed) * golden;
  return 0.05 + 0.85 * (spread - static_cast<double>(static_cast<std::uint64_t>(spread)));
}

// Joins indices with "+"; for example {0, 3} gives "0+3".
std::string copies_text(const std::vector<std::size_t>& copies) {
  std::string out;
  for (std::size_t copy : copies) out += (out.empty() ? "" : "+") + std::to_string(copy);
  return out;
}

}  // namespace

// Adds each optional part only when the seed drew it, so the line shows what this seed made
// Resolume do.
std::string ExplorerResolume::describe() const {
  std::string text = fmt::format("subscriptions answered {}, triggers {}reported, unchanged sets {}echoed",
                                 answers == Answers::InOrder ? "in turn" : "first", echo_triggers ? "" : "not ",
                                 echo_unchanged ? "" : "not ");
  text += lateness_max > 0ms ? fmt::format(", each write 0 to {} ms late", lateness_max.count()) : ", prompt";
  if (split_every > 0) text += fmt::format(", rounds applied {} writes at a time, {} ms apart", split_every, split_pause.count());
  if (stall_at) text += fmt::format(", a stall of {} ms at {} ms", stall_for.count(), stall_at->count());
  if (muted_trigger) text += fmt::format(", trigger copy {} never reports the program's triggers", *muted_trigger);
  if (unread_from) text += fmt::format(", Resolume stops reading the link at {} ms", unread_from->count());
  if (drop_at) text += fmt::format(", the link drops at {} ms", drop_at->count());
  return text;
}

// For each action, shows its scripted time and, when known, the time it was actually played, plus
// its note such as a toggle's direction. The "later" line appears only when the link drops.
std::string ExplorerSequence::describe(const std::vector<milliseconds>& played, const std::vector<std::string>& notes) const {
  std::string text = fmt::format("seed {}: a Blur of {} copies (radius and switch), a Stutter of {} copies; radius "
                                 "copies start on {:.6f}\nResolume: {}\n",
                                 seed, value_copies, trigger_copies, start_value, resolume.describe());
  for (std::size_t k = 0; k < actions.size(); ++k) {
    const ExplorerAction& a = actions[k];
    std::string what;
    switch (a.kind) {
      case ExplorerAction::Move:
        what = a.drag > 0 ? fmt::format("drag {}: radius copy {} to {:.6f}", a.drag, a.copies.front(), a.value)
                          : fmt::format("move of radius copy {} to {:.6f}", a.copies.front(), a.value);
        break;
      case ExplorerAction::Toggle:
        what = fmt::format("toggle of switch copy {}", a.copies.front());
        break;
      case ExplorerAction::Tap:
        what = a.copies.size() > 1 ? fmt::format("chord on trigger copies {}", copies_text(a.copies))
                                   : fmt::format("tap on trigger copy {}", a.copies.front());
        break;
    }
    const std::string when = k < played.size() ? fmt::format(" (played at {} ms)", played[k].count()) : std::string();
    const std::string note = k < notes.size() && !notes[k].empty() ? " " + notes[k] : std::string();
    text += fmt::format("  {} ms{}: {}{}\n", a.at.count(), when, what, note);
  }
  if (resolume.drop_at) {
    text += fmt::format("later: radius copies {} away to {:.6f} and back, switch copy {}, trigger copies {} tapped\n",
                        copies_text(later_moved), away_value,
                        later_switched ? std::to_string(*later_switched) : std::string("none"), copies_text(later_tapped));
  }
  return text;
}

// Every draw consumes the generator, so adding or reordering a draw would change what every later
// draw, and so every seed, produces.
ExplorerSequence explorer_sequence(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  ExplorerSequence s;
  s.seed = seed;
  s.value_copies = static_cast<std::size_t>(draw(rng, 2, 8));
  s.trigger_copies = static_cast<std::size_t>(draw(rng, 2, 8));

  ExplorerResolume& r = s.resolume;
  r.answers = draw(rng, 0, 1) == 0 ? Answers::InOrder : Answers::AnswersFirst;
  r.echo_triggers = draw(rng, 0, 1) == 1;
  r.echo_unchanged = draw(rng, 0, 2) == 0;
  // Prompt, late by each write's own draw, stalled once, or both.
  const std::int64_t lateness_kind = draw(rng, 0, 4);
  if (lateness_kind == 1 || lateness_kind == 2 || lateness_kind == 4) r.lateness_max = draw_ms(rng, 100, 3000);
  const bool stalls = lateness_kind >= 3;
  if (draw(rng, 0, 1) == 0) {
    r.split_every = static_cast<std::size_t>(draw(rng, 1, 4));
    r.split_pause = draw_ms(rng, 20, 300);
  }
  // A muted trigger comes one seed in four; a drop comes one in eight.
  if (draw(rng, 0, 3) == 0) r.muted_trigger = draw_copy(rng, s.trigger_copies);
  const bool drops = draw(rng, 0, 7) == 0;

  // The values rise by one step per call from the seed's base, so every move within a seed, and
  // the away value, is distinct.
  double fresh = seed_base(seed);
  auto next_value = [&fresh] {
    fresh += kValueStep;
    return fresh;
  };
  s.start_value = next_value();

  // Three to eight bursts, each a drag of one copy, single moves, toggles or taps.
  milliseconds at = draw_ms(rng, 0, 500);
  std::size_t drags = 0;
  const std::int64_t bursts = draw(rng, 3, 8);
  for (std::int64_t burst = 0; burst < bursts; ++burst) {
    if (burst > 0) at += draw_ms(rng, 100, 900);
    switch (draw(rng, 0, 3)) {
      // A drag is 2 to 30 moves of one copy, 2 to 100 ms apart. Its moves share a drag number
      // counted from 1 and are stored next to each other, which the drag check depends on. Single
      // moves carry 0.
      case 0: {
        const std::size_t copy = draw_copy(rng, s.value_copies);
        const std::int64_t moves = draw(rng, 2, 30);
        ++drags;
        for (std::int64_t k = 0; k < moves; ++k) {
          if (k > 0) at += draw_ms(rng, 2, 100);
          s.actions.push_back({ExplorerAction::Move, at, {copy}, next_value(), drags});
        }
        break;
      }
      case 1: {
        const std::int64_t moves = draw(rng, 1, 3);
        for (std::int64_t k = 0; k < moves; ++k) {
          if (k > 0) at += draw_ms(rng, 50, 800);
          s.actions.push_back({ExplorerAction::Move, at, {draw_copy(rng, s.value_copies)}, next_value(), 0});
        }
        break;
      }
      case 2: {
        const std::int64_t toggles = draw(rng, 1, 3);
        for (std::int64_t k = 0; k < toggles; ++k) {
          if (k > 0) at += draw_ms(rng, 50, 800);
          s.actions.push_back({ExplorerAction::Toggle, at, {draw_copy(rng, s.value_copies)}, 0, 0});
        }
        break;
      }
      default: {
        const std::int64_t taps = draw(rng, 1, 6);
        for (std::int64_t k = 0; k < taps; ++k) {
          if (k > 0) at += draw_ms(rng, 30, 800);
          std::vector<std::size_t> copies{draw_copy(rng, s.trigger_copies)};
          // One tap in four becomes a chord of 2 to min(4, copies) distinct copies. The loop ends
          // because the chord size never exceeds the copy count.
          if (draw(rng, 0, 3) == 0) {
            const std::size_t chord = static_cast<std::size_t>(draw(rng, 2, std::min<std::int64_t>(4, static_cast<std::int64_t>(s.trigger_copies))));
            while (copies.size() < chord) {
              const std::size_t copy = draw_copy(rng, s.trigger_copies);
              if (std::find(copies.begin(), copies.end(), copy) == copies.end()) copies.push_back(copy);
            }
          }
          s.actions.push_back({ExplorerAction::Tap, at, std::move(copies), 0, 0});
        }
        break;
      }
    }
  }
  // A span of at least 1000 ms lets a stall or drop fall inside the first second even in a short
  // script. These draws come after the actions, so they leave the actions unchanged.
  const std::int64_t span = std::max<std::int64_t>(at.count(), 1000);
  if (stalls) {
    r.stall_at = draw_ms(rng, 0, span);
    r.stall_for = draw_ms(rng, 1000, 8000);
  }
  if (drops) r.drop_at = draw_ms(rng, 0, span);

  // What follows a dropped link, drawn apart so that every earlier draw stays as it was.
  if (r.drop_at) {
    // A second generator derived from the seed keeps these extra draws from shifting the main
    // sequence.
    std::mt19937_64 later(seed ^ 0x9e3779b97f4a7c15ull);
    // Reading stops at or before the drop.
    if (draw(later, 0, 1) == 0) r.unread_from = draw_ms(later, 0, r.drop_at->count());
    // Picks 1 to `most` distinct copies, capped at the number of copies.
    const auto pick = [&](std::size_t copies, std::size_t most) {
      std::vector<std::size_t> picked;
      const std::size_t count = std::min(copies, static_cast<std::size_t>(draw(later, 1, static_cast<std::int64_t>(most))));
      while (picked.size() < count) {
        const std::size_t copy = draw_copy(later, copies);
        if (std::find(picked.begin(), picked.end(), copy) == picked.end()) picked.push_back(copy);
      }
      return picked;
    };
    s.later_moved = pick(s.value_copies, 2);
    s.later_switched = draw_copy(later, s.value_copies);
    s.later_tapped = pick(s.trigger_copies, 2);
    s.away_value = next_value();
  }
  return s;
}

// Accepts "N" or "N-M"; for example "5-9" gives (5, 9) and "7" gives (7, 7). Text that is not a
// number makes `stoull` throw.
std::optional<std::pair<std::uint64_t, std::uint64_t>> explorer_seeds_from_environment() {
  const char* seeds = std::getenv("OVREL_EXPLORER_SEEDS");
  if (seeds == nullptr || *seeds == '\0') return std::nullopt;
  const std::string text(seeds);
  const std::size_t dash = text.find('-');
  const std::uint64_t first = std::stoull(text.substr(0, dash));
  const std::uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
  return std::make_pair(first, last);
}

// Stops at the first seed that returns false. When `first` exceeds `last`, no seed is played.
void PropagationExplorer::explore(std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    if (!explore(seed)) return;
  }
}

// Undoes the stall, the delay, the split rounds and any muted trigger reports. It is called before
// each seed's setup and after each seed ends.
void PropagationExplorer::be_prompt() {
  fake_.stall_applying(0ms);
  fake_.set_apply_delay(0ms);
  fake_.set_apply_pause(0, 0ms);
  fake_.report_client_writes();
}

// The same trigger copies are kept whenever fire counts are not checked exactly. Otherwise, fresh
// copies replace them if any copy still awaits a trigger from an earlier seed.
std::vector<std::int64_t> PropagationExplorer::trigger_copies_for(const ExplorerSequence& sequence) {
  const ExplorerResolume& r = sequence.resolume;
  const std::vector<std::int64_t> ids = triggers_on(sequence.trigger_copies);
  if (!r.echo_triggers || r.muted_trigger || r.drop_at) return ids;
  // A trigger of an earlier seed never reported stays awaited: a tap there would be read as its echo.
  EchoLedger& ledger = *state_->services->subscriptions->echoes;
  const std::uint64_t session = state_->services->current_gen();
  const bool clean = std::none_of(ids.begin(), ids.end(), [&](std::int64_t id) { return ledger.awaiting(session, id) > 0; });
  return clean ? ids : renew_triggers_on(sequence.trigger_copies);
}

// Faults are reported through ADD_FAILURE and still return true. It returns false only when the
// Controls were not linked to every layer or the program never went quiet, or, after a failed
// setup, according to whether the program quietened.
bool PropagationExplorer::explore(std::uint64_t seed) {
  const ExplorerSequence s = explorer_sequence(seed);
  const ExplorerResolume& r = s.resolume;
  const std::string before = played_seeds_.empty()
                                 ? std::string("the first seed of its session")
                                 : fmt::format("played in one session after seeds {}..{}", played_seeds_.front(), played_seeds_.back());
  played_seeds_.push_back(seed);
  std::vector<std::string> faults;
  // -1 ms marks actions that were never played.
  std::vector<milliseconds> played(s.actions.size(), -1ms);
  std::vector<std::string> notes(s.actions.size());
  Clock::time_point began = Clock::now();
  // Does nothing when there are no faults. Otherwise it raises one failure holding every fault,
  // the script with played times, and optionally the recent traffic.
  const auto report = [&](bool with_traffic) {
    if (faults.empty()) return;
    std::string text = fmt::format("seed {} ({}) failed:\n", seed, before);
    for (const std::string& fault : faults) text += "- " + fault + "\n";
    text += s.describe(played, notes);
    if (with_traffic) {
      text += fmt::format("the play began {} ms ago; ",
                          std::chrono::duration_cast<milliseconds>(Clock::now() - began).count());
      text += recent_traffic(80);
    }
    ADD_FAILURE() << text;
  };

  // Resolume prompt while the Controls are made ready and their copies brought to one value.
  be_prompt();
  const BlurCopies blur = blur_on(s.value_copies);
  const std::vector<std::int64_t>& radius = blur.radius;
  const std::vector<std::int64_t>& bypassed = blur.bypassed;
  const std::vector<std::int64_t> triggers = trigger_copies_for(s);
  if (radius.size() != s.value_copies || triggers.size() != s.trigger_copies) {
    faults.push_back("the Controls were not linked to every layer");
    report(false);
    return false;
  }
  // Compares every copy against copy 0's current value.
  const auto agree = [this](const std::vector<std::int64_t>& ids) { return all_hold(ids, value_of(ids.front())); };
  const bj::value switched = value_of(bypassed.front());
  // Moves the radius to the seed's first value and flips the switch, so every copy starts the play
  // from a value that this seed set. A value that is not a bool counts as off.
  if (!fake_.change_parameter(radius.front(), s.start_value) ||
      !fake_.change_parameter(bypassed.front(), !(switched.is_bool() && switched.get_bool()))) {
    faults.push_back("the fake refused the first moves");
  }
  if (!wait_until([&] { return all_hold(radius, s.start_value) && agree(bypassed); }, 30s) || !quiet(quiet_after(0ms))) {
    faults.push_back(fmt::format("before the play, with Resolume prompt, the copies never came together: radius {}, switch {}",
                                 values_of(radius), values_of(bypassed)));
    report(true);
    // After a failed setup, the range goes on only if the program settles.
    return quiet(kQuietFor, kQuietMargin);
  }

  // The seed's behaviour takes effect only after the copies have come together under prompt
  // conditions.
  fake_.set_subscription_answers(r.answers);
  fake_.set_echo_triggers(r.echo_triggers);
  fake_.set_echo_unchanged(r.echo_unchanged);
  if (r.lateness_max > 0ms) fake_.set_apply_lateness(0ms, r.lateness_max, seed);
  if (r.split_every > 0) fake_.set_apply_pause(r.split_every, r.split_pause);
  if (r.muted_trigger) fake_.unreport_client_writes(triggers[*r.muted_trigger]);
  // After this, the records read following the play begin with the play itself.
  fake_.clear_records();
  const std::size_t sessions = fake_.ws_connections_accepted();

  // The play: the person's actions and Resolume's moments, each at its time.
  struct Event {
    milliseconds at;
    std::function<void()> act;
  };
  std::vector<Event> events;
  // For each action, when it was made: the drags' windows are read from them.
  std::vector<Clock::time_point> made(s.actions.size());
  std::vector<Clock::time_point> done(s.actions.size());
  for (std::size_t k = 0; k < s.actions.size(); ++k) {
    // The lambdas capture by reference, which works because every event runs on this thread before
    // these locals end.
    events.push_back({s.actions[k].at, [&, k] {
                        const ExplorerAction& a = s.actions[k];
                        made[k] = Clock::now();
                        played[k] = std::chrono::duration_cast<milliseconds>(made[k] - began);
                        bool ok = true;
                        switch (a.kind) {
                          case ExplorerAction::Move:
                            ok = fake_.change_parameter(radius[a.copies.front()], a.value);
                            break;
                          case ExplorerAction::Toggle: {
                            const bj::value now = value_of(bypassed[a.copies.front()]);
                            const bool on = !(now.is_bool() && now.get_bool());
                            notes[k] = fmt::format("to {}", on);
                            ok = fake_.change_parameter(bypassed[a.copies.front()], on);
                            break;
                          }
                          case ExplorerAction::Tap:
                            // The trigger call comes before `&& ok`, so every copy of a chord is
                            // tapped even after one refusal.
                            for (std::size_t copy : a.copies) ok = fake_.trigger_parameter(triggers[copy]) && ok;
                            break;
                        }
                        done[k] = Clock::now();
                        if (!ok) faults.push_back(fmt::format("the fake refused action {}", k));
                      }});
  }
  if (r.stall_at) events.push_back({*r.stall_at, [&] { fake_.stall_applying(r.stall_for); }});
  if (r.unread_from) events.push_back({*r.unread_from, [&] { fake_.stop_reading(); }});
  if (r.drop_at) events.push_back({*r.drop_at, [&] { fake_.drop_clients(); }});
  // The stable sort keeps actions in script order and places them before any Resolume event at the
  // same time, since those are appended after them.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  // Restarting the clock here keeps the setup time out of the schedule.
  began = Clock::now();
  for (const Event& event : events) {
    // Sleeping until an absolute time means one late event does not delay the ones after it.
    std::this_thread::sleep_until(began + event.at);
    event.act();
  }

  const auto play_ended = Clock::now();
  if (r.drop_at && !fake_.wait_for_ws_accepted(sessions + 1, 60s)) faults.push_back("the program never connected again");
  // Counted in whole seconds; for example, lateness of 2500 ms plus a stall of 6000 ms truncates
  // to 8 s, and adding the margin gives 68 s.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(r.lateness_max + r.stall_for) + kQuietMargin;
  const bool went_quiet = quiet(kQuietFor, limit);
  const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - play_ended);
  if (!went_quiet) {
    faults.push_back(fmt::format("the program never stopped writing: not quiet within {} s of the play's end", limit.count()));
    report(true);
    be_prompt();
    return false;
  }
  if (fake_.ws_clients().size() != 1) faults.push_back(fmt::format("{} links open once quiet", fake_.ws_clients().size()));

  // Each copy fired at most once a tap (a trigger of a dropped link applied late counting as one), and with
  // every trigger reported and nothing lost, once for each tap on another copy.
  std::size_t taps = 0;
  // Each tap on copy t owes one fire to every other copy. For example, with three copies, a tap on
  // 0 and a chord {1, 2} give owed = {2, 2, 2} and taps = 3.
  std::vector<std::size_t> owed(triggers.size(), 0);
  for (const ExplorerAction& a : s.actions) {
    if (a.kind != ExplorerAction::Tap) continue;
    taps += a.copies.size();
    for (std::size_t tapped : a.copies) {
      for (std::size_t copy = 0; copy < owed.size(); ++copy) owed[copy] += copy != tapped;
    }
  }
  // The exact count is checked only when every trigger is reported, none is muted, and no link
  // dropped; otherwise only the upper bound applies.
  const bool every_trigger_reported = r.echo_triggers && !r.muted_trigger && !r.drop_at;
  const std::vector<std::size_t> fired = fires(triggers);
  // A trigger the dropped link carried that Resolume applied after it closed is read as a tap where it fired.
  const std::size_t late = fake_.triggers_applied_after_close();
  for (std::size_t copy = 0; copy < fired.size(); ++copy) {
    if (fired[copy] > taps + late) {
      faults.push_back(fmt::format("trigger copy {} fired {} times, more than the {} taps in all and the {} triggers "
                                   "applied after their link dropped",
                                   copy, fired[copy], taps, late));
    } else if (every_trigger_reported && fired[copy] != owed[copy]) {
      faults.push_back(fmt::format("trigger copy {} fired {} times, the taps on the other copies {}", copy, fired[copy], owed[copy]));
    }
  }

  // A copy being dragged is not written from its drag's first move to its last.
  const std::vector<SentWrite> writes = sent_writes();
  // Groups the stored-adjacent moves that share a nonzero drag number and checks only drags of two
  // or more moves.
  for (std::size_t first = 0; first < s.actions.size();) {
    std::size_t last = first;
    const std::size_t drag = s.actions[first].drag;
    while (drag > 0 && last + 1 < s.actions.size() && s.actions[last + 1].drag == drag) ++last;
    if (drag > 0 && last > first) {
      const std::int64_t id = radius[s.actions[first].copies.front()];
      for (const SentWrite& w : writes) {
        // Only writes received strictly between the first move's end and the last move's start
        // count against the drag.
        if (w.param != id || w.received_at <= done[first] || w.received_at >= made[last]) continue;
        faults.push_back(fmt::format("radius copy {} was written {} at {} ms, during its drag {} ({} to {} ms)",
                                     s.actions[first].copies.front(), bj::serialize(w.value),
                                     std::chrono::duration_cast<milliseconds>(w.received_at - began).count(), drag,
                                     played[first].count(), played[last].count()));
      }
    }
    first = last + 1;
  }

  // Every copy holds one value; the range the person's last move where nothing was lost with a link.
  if (!agree(radius)) faults.push_back(fmt::format("the radius copies end apart: {}", values_of(radius)));
  if (!agree(bypassed)) faults.push_back(fmt::format("the switch copies end apart: {}", values_of(bypassed)));
  // The last move in script order, or the start value when the script has no moves.
  double last_move = s.start_value;
  for (const ExplorerAction& a : s.actions) {
    if (a.kind == ExplorerAction::Move) last_move = a.value;
  }
  if (!r.drop_at && !all_hold(radius, last_move)) {
    faults.push_back(fmt::format("the radius copies end on {}, not the last move {:.6f}", values_of(radius), last_move));
  }

  // Runs the later checks only when the link dropped and nothing has failed yet.
  if (r.drop_at && faults.empty()) {
    for (std::string& fault : play_later(s, radius, bypassed, triggers)) faults.push_back(std::move(fault));
  }

  // Prints one progress line per seed and flushes it, so the line keeps its place among the test
  // output.
  std::printf("explorer seed %llu: %s, quiet %lld ms after the play%s\n", static_cast<unsigned long long>(seed),
              faults.empty() ? "in step" : "FAILED", static_cast<long long>(waited.count()),
              r.drop_at ? (r.unread_from ? ", the link dropped with writes unread; later moves and taps played"
                                         : ", the link dropped; later moves and taps played")
                        : "");
  std::fflush(stdout);
  report(true);
  be_prompt();
  return true;
}

// Returns its faults for the caller to report, instead of failing directly.
std::vector<std::string> PropagationExplorer::play_later(const ExplorerSequence& s, const std::vector<std::int64_t>& radius,
                                                         const std::vector<std::int64_t>& bypassed,
                                                         const std::vector<std::int64_t>& triggers) {
  const ExplorerResolume& r = s.resolume;
  std::vector<std::string> faults;
  // Resolume's lateness stays what the seed drew: every write applied and reported before each check.
  const milliseconds settle = quiet_after(r.lateness_max + (r.split_every > 0 ? r.split_pause * 8 : 0ms));
  // The records are cleared and the time taken before the move back, so any write to the moved
  // copy after that moment counts as a fault.
  const auto move_away_and_back = [&](const std::string& what, const std::vector<std::int64_t>& ids, std::size_t copy,
                                      const bj::value& away, const bj::value& back) {
    if (!fake_.change_parameter(ids[copy], away) || !wait_until([&] { return all_hold(ids, away); }, 60s) ||
        !quiet(settle)) {
      faults.push_back(fmt::format("later, {} copy {} moved to {}: the copies hold {}", what, copy, bj::serialize(away),
                                   values_of(ids)));
      return;
    }
    fake_.clear_records();
    const auto moved = Clock::now();
    if (!fake_.change_parameter(ids[copy], back) || !quiet(settle)) {
      faults.push_back(fmt::format("later, {} copy {} moved back to {}: the program never went quiet", what, copy,
                                   bj::serialize(back)));
      return;
    }
    if (!all_hold(ids, back)) {
      faults.push_back(fmt::format("later, {} copy {} moved back to {}: the copies hold {}", what, copy,
                                   bj::serialize(back), values_of(ids)));
    }
    for (const SentWrite& w : sent_writes()) {
      if (w.param == ids[copy] && w.received_at > moved) {
        faults.push_back(fmt::format("later, {} copy {} was written {} after the person moved it back to {}", what, copy,
                                     bj::serialize(w.value), bj::serialize(back)));
      }
    }
  };

  // The value the links last carried before the drop: a copy that missed it is moved away and back to it.
  std::optional<double> lost;
  // The lost value is that of the last move scripted before the drop. With no such move, the
  // radius check is skipped.
  for (const ExplorerAction& a : s.actions) {
    if (a.kind == ExplorerAction::Move && a.at < *r.drop_at) lost = a.value;
  }
  if (lost) {
    for (std::size_t copy : s.later_moved) move_away_and_back("radius", radius, copy, s.away_value, *lost);
  }
  if (s.later_switched) {
    const bj::value now = value_of(bypassed[*s.later_switched]);
    const bool on = now.is_bool() && now.get_bool();
    // Flips the switch copy away from its current state and then back to it.
    move_away_and_back("switch", bypassed, *s.later_switched, !on, on);
  }

  // Every trigger of the program reported back and none left awaited: each tap fires each other copy once.
  if (!r.echo_triggers || r.muted_trigger) return faults;
  for (std::size_t copy : s.later_tapped) {
    // A copy still awaiting one of the program's triggers is reported and not tapped.
    if (!unburdened(triggers[copy])) {
      faults.push_back(fmt::format("later, a trigger of the program's is still awaited on trigger copy {}", copy));
      continue;
    }
    fake_.clear_records();
    if (!fake_.trigger_parameter(triggers[copy]) || !quiet(settle)) {
      faults.push_back(fmt::format("later, the tap on trigger copy {}: the program never went quiet", copy));
      continue;
    }
    const std::vector<std::size_t> fired = fires(triggers);
    for (std::size_t other = 0; other < fired.size(); ++other) {
      // A tap should fire every other copy once and the tapped copy not at all.
      const std::size_t owed = other == copy ? 0 : 1;
      if (fired[other] != owed) {
        faults.push_back(fmt::format("later, the tap on trigger copy {} fired copy {} {} times, not {}", copy, other,
                                     fired[other], owed));
      }
    }
  }
  return faults;
}

}  // namespace ovrel::test
