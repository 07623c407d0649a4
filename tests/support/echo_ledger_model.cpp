// The echo ledger driven by seeded sequences of a person's moves and taps against a model of Resolume that
// keeps exactly what Resolume promises (a client's writes applied in the order sent, each change reported
// when applied, the user's own moves applied and reported at once) and nothing more: writes applied late
// by their own amounts, rounds applied in parts, stalls, reports of different parameters reordered, a copy
// that never reports, a set whose report never comes, sets that change nothing reported or not, triggers
// reported or not, a dropped link. The program's side is the propagation rule in a few lines: a report read
// as the user's goes to the Control's other copies, an echo over a change gives that copy the newest value
// back once it has stayed so a moment, a new session's answer of a copy without the newest value gets it.
// Thousands of sequences run in a second; the end-to-end explorer runs the same kinds against the program.

#include "support/echo_ledger_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "resolume/echo_ledger.h"
#include "resolume/incoming.h"

namespace ovrel::test {
namespace {

namespace bj = boost::json;

// Ids of the copies' parameters: the value Control's from 100, the trigger Control's from 200.
constexpr std::int64_t kValueIds = 100;
constexpr std::int64_t kTriggerIds = 200;
// The restore's wait, and the gap that still counts as one drag.
constexpr std::int64_t kRestoreAfterMs = kRestoreAfterQuiet.count();
constexpr std::int64_t kDragGapMs = 100;
// A sequence whose events do not run out by then loops.
constexpr std::size_t kEventLimit = 200000;
// Between the person's moves once all is quiet after a dropped link.
constexpr std::int64_t kLaterGapMs = 5000;

std::int64_t draw(std::mt19937_64& rng, std::int64_t low, std::int64_t high) {
  return low + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(high - low + 1));
}

struct Behaviour {
  bool echo_triggers = false;
  bool echo_unchanged = false;
  std::int64_t lateness_max = 0;  // each write applied 0..this late (never before the one sent before it)
  std::int64_t split_every = 0;   // a pause after every this many writes
  std::int64_t split_pause = 0;
  std::int64_t stall_from = -1;   // nothing applied from then for stall_ms, then the backlog at once
  std::int64_t stall_ms = 0;
  std::int64_t report_jitter = 0;  // reports of different parameters may overtake each other by this much
  std::optional<std::int64_t> muted;     // a parameter whose writes are applied and never reported
  std::optional<std::int64_t> unreported_set;  // the n-th set applied is never reported
  std::int64_t drop_at = -1;  // the link drops then, for drop_ms
  std::int64_t drop_ms = 0;

  std::string describe() const {
    std::string text = fmt::format("triggers {}reported, unchanged sets {}reported, lateness 0..{} ms",
                                   echo_triggers ? "" : "not ", echo_unchanged ? "" : "not ", lateness_max);
    if (split_every > 0) text += fmt::format(", a pause of {} ms after every {} writes", split_pause, split_every);
    if (stall_from >= 0) text += fmt::format(", a stall of {} ms at {} ms", stall_ms, stall_from);
    if (report_jitter > 0) text += fmt::format(", reports of different parameters {} ms apart at most", report_jitter);
    if (muted) text += fmt::format(", parameter {} never reports the program's writes", *muted);
    if (unreported_set) text += fmt::format(", the report of set {} never comes", *unreported_set);
    if (drop_at >= 0) text += fmt::format(", the link drops at {} ms for {} ms", drop_at, drop_ms);
    return text;
  }
};

// A person's action at a time: a move of a value copy (`value` a number or a switch) or a tap.
struct Action {
  std::int64_t at = 0;
  std::int64_t id = 0;
  bj::value value;  // null: a tap
};

struct Sequence {
  std::size_t value_copies = 0;
  std::size_t trigger_copies = 0;
  bool switches = false;  // the value Control is a switch (values repeat) rather than a range of fresh values
  Behaviour resolume;
  std::vector<Action> actions;

  std::string describe() const {
    std::string text = fmt::format("{} {} copies, {} trigger copies; {}\n", value_copies,
                                   switches ? "switch" : "range", trigger_copies, resolume.describe());
    for (const Action& a : actions) {
      text += fmt::format("  {} ms: {} {}{}\n", a.at, a.value.is_null() ? "tap on" : "move of", a.id,
                          a.value.is_null() ? std::string() : " to " + bj::serialize(a.value));
    }
    return text;
  }
};

Sequence random_sequence(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Sequence s;
  s.value_copies = static_cast<std::size_t>(draw(rng, 2, 8));
  s.trigger_copies = static_cast<std::size_t>(draw(rng, 2, 8));
  s.switches = draw(rng, 0, 2) == 0;
  Behaviour& r = s.resolume;
  r.echo_triggers = draw(rng, 0, 1) == 1;
  r.echo_unchanged = draw(rng, 0, 3) == 0;
  const std::int64_t lateness[] = {0, 50, 300, 1000, 3000};
  r.lateness_max = lateness[draw(rng, 0, 4)];
  if (draw(rng, 0, 2) == 0) {
    r.split_every = draw(rng, 1, 4);
    r.split_pause = draw(rng, 20, 300);
  }
  if (draw(rng, 0, 4) == 0) {
    r.stall_from = draw(rng, 0, 4000);
    r.stall_ms = draw(rng, 500, 8000);
  }
  if (draw(rng, 0, 1) == 0) r.report_jitter = draw(rng, 1, 200);
  if (draw(rng, 0, 3) == 0) {
    const bool trigger = draw(rng, 0, 1) == 1;
    r.muted = trigger ? kTriggerIds + draw(rng, 0, static_cast<std::int64_t>(s.trigger_copies) - 1)
                      : kValueIds + draw(rng, 0, static_cast<std::int64_t>(s.value_copies) - 1);
  }
  if (draw(rng, 0, 3) == 0) r.unreported_set = draw(rng, 0, 20);
  if (draw(rng, 0, 4) == 0) {
    r.drop_at = draw(rng, 0, 5000);
    r.drop_ms = draw(rng, 50, 1500);
  }

  double fresh = 0.001 * static_cast<double>(draw(rng, 1, 99));
  std::int64_t at = 0;
  const int bursts = static_cast<int>(draw(rng, 1, 8));
  for (int b = 0; b < bursts; ++b) {
    at += draw(rng, 0, 1500);
    switch (draw(rng, 0, 3)) {
      case 0: {  // a drag of one copy
        const std::int64_t id = kValueIds + draw(rng, 0, static_cast<std::int64_t>(s.value_copies) - 1);
        const std::int64_t moves = draw(rng, 2, 30);
        for (std::int64_t k = 0; k < moves; ++k) {
          fresh += 0.0007;
          s.actions.push_back({at, id, s.switches ? bj::value(k % 2 == 0) : bj::value(fresh)});
          at += draw(rng, 2, kDragGapMs);
        }
        break;
      }
      case 1: {  // taps on some copies, a chord now and then
        const std::int64_t taps = draw(rng, 1, 6);
        for (std::int64_t k = 0; k < taps; ++k) {
          s.actions.push_back({at, kTriggerIds + draw(rng, 0, static_cast<std::int64_t>(s.trigger_copies) - 1), nullptr});
          at += draw(rng, 0, 1) == 0 ? 0 : draw(rng, 1, 800);
        }
        break;
      }
      default: {  // single moves of any copies
        const std::int64_t moves = draw(rng, 1, 4);
        for (std::int64_t k = 0; k < moves; ++k) {
          fresh += 0.0007;
          const std::int64_t id = kValueIds + draw(rng, 0, static_cast<std::int64_t>(s.value_copies) - 1);
          s.actions.push_back({at, id, s.switches ? bj::value(draw(rng, 0, 1) == 1) : bj::value(fresh)});
          at += draw(rng, 0, 1200);
        }
        break;
      }
    }
  }
  return s;
}

// Resolume as promised and the program's propagation rule, in milliseconds of simulated time.
class Simulation {
 public:
  explicit Simulation(const Sequence& s, std::uint64_t seed) : s_(s), rng_(seed ^ 0x9e3779b97f4a7c15ull) {
    for (std::size_t i = 0; i < s.value_copies; ++i) {
      const std::int64_t id = kValueIds + static_cast<std::int64_t>(i);
      held_[id] = s.switches ? bj::value(false) : bj::value(0.0);
      known_[id] = held_[id];
    }
    for (std::size_t i = 0; i < s.trigger_copies; ++i) fires_[kTriggerIds + static_cast<std::int64_t>(i)] = 0;
  }

  // False when the events never run out: the program writes without end.
  bool run() {
    for (const Action& a : s_.actions) schedule(a.at, Event{Event::User, a.id, a.value});
    if (s_.resolume.drop_at >= 0) {
      schedule(s_.resolume.drop_at, Event{Event::Drop});
      schedule(s_.resolume.drop_at + s_.resolume.drop_ms, Event{Event::Reconnect});
    }
    return run_events();
  }

  bool run_events() {
    std::size_t handled = 0;
    while (!events_.empty()) {
      if (++handled > kEventLimit) return false;
      auto first = events_.begin();
      now_ = first->first.first;
      const Event event = first->second;
      events_.erase(first);
      handle(event);
    }
    return true;
  }

  // After the run: the person's moves and taps `after` ms from now, played until nothing is left to happen;
  // false when that never comes.
  bool play_later(const std::vector<Action>& actions, std::int64_t after) {
    const std::int64_t from = now_ + after;
    for (const Action& a : actions) schedule(from + a.at, Event{Event::User, a.id, a.value});
    return run_events();
  }
  std::int64_t now() const { return now_; }
  // The value the program last sent the copy in each session.
  const std::map<std::uint64_t, bj::value>* sent_in(std::int64_t id) const {
    const auto it = sent_in_.find(id);
    return it == sent_in_.end() ? nullptr : &it->second;
  }
  // Triggers of the dropped link applied in the next session.
  std::size_t late_triggers() const { return late_triggers_; }
  std::size_t awaited(std::int64_t id) { return ledger_.awaiting(session_, id); }

  const std::map<std::int64_t, bj::value>& held() const { return held_; }
  // The last move of the user's that the program learned of by a report.
  const bj::value& last_user_move() const { return last_user_move_; }
  // What happened, step by step, when asked for: to read a failing sequence.
  std::string trace;
  bool tracing = false;
  const std::map<std::int64_t, std::size_t>& fires() const { return fires_; }
  std::size_t sets_awaited(std::int64_t id) { return is_trigger(id) ? 0 : ledger_.awaiting(session_, id); }
  // The program's sets to a copy: when each was sent.
  const std::map<std::int64_t, std::vector<std::int64_t>>& sets_sent() const { return sets_sent_; }

 private:
  struct Event {
    enum Kind { User, Apply, Report, MakeAnswer, Answer, Restore, Drop, Reconnect } kind;
    std::int64_t id = 0;
    bj::value value;
    std::uint64_t session = 0;
    bool by_user = false;
  };

  void schedule(std::int64_t at, Event event) { events_.emplace(std::make_pair(at, next_event_++), std::move(event)); }

  bool is_trigger(std::int64_t id) const { return id >= kTriggerIds; }

  void note(const std::string& line) {
    if (tracing && trace.size() < 4000000) trace += fmt::format("  {} ms: {}\n", now_, line);
  }

  void handle(const Event& e) {
    switch (e.kind) {
      case Event::User:
        note(fmt::format("the user {} {}", e.value.is_null() ? "taps" : "moves", e.id));
        // The user's own moves: applied and reported at once.
        if (is_trigger(e.id)) {
          report(e.id, nullptr, true);
        } else if (!same_parameter_value(held_[e.id], e.value)) {
          held_[e.id] = e.value;
          report(e.id, e.value, true);
        }
        break;
      case Event::Apply:
        apply(e);
        break;
      case Event::Report:
        if (!connected_ || e.session != session_) break;
        // Resolume promises no order between different parameters' reports: the user's moves are followed in
        // the order the program learns of them.
        if (e.by_user && !is_trigger(e.id)) last_user_move_ = e.value;
        receive(e.id, e.value);
        break;
      case Event::MakeAnswer: {
        // What the parameter holds when Resolume answers, sent behind what it reported of it before.
        const std::int64_t at = std::max(now_, last_report_[e.id]);
        last_report_[e.id] = at;
        schedule(at, Event{Event::Answer, e.id, is_trigger(e.id) ? bj::value() : held_[e.id], e.session});
        break;
      }
      case Event::Answer:
        if (connected_ && e.session == session_) answer(e.id, e.value);
        break;
      case Event::Restore:
        if (connected_ && e.session == session_ && same_parameter_value(known_[e.id], e.value)) restore(e.id);
        break;
      case Event::Drop:
        connected_ = false;
        lose_unread();
        break;
      case Event::Reconnect:
        connected_ = true;
        ++session_;
        for (const auto& [id, value] : held_) {
          before_drop_[id] = known_[id];
          known_.erase(id);
          schedule(now_ + draw(rng_, 0, s_.resolume.report_jitter), Event{Event::MakeAnswer, id, nullptr, session_});
        }
        for (const auto& [id, fired] : fires_) {
          schedule(now_ + draw(rng_, 0, s_.resolume.report_jitter), Event{Event::MakeAnswer, id, nullptr, session_});
        }
        break;
    }
  }

  // --- Resolume ---

  // The link drops: of the writes it carried that Resolume has not applied yet, it had read the first few
  // (applied later still, in order) and loses the rest.
  void lose_unread() {
    std::vector<std::multimap<std::pair<std::int64_t, std::uint64_t>, Event>::iterator> unapplied;
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->second.kind == Event::Apply && it->second.session == session_) unapplied.push_back(it);
    }
    const std::size_t read = static_cast<std::size_t>(draw(rng_, 0, static_cast<std::int64_t>(unapplied.size())));
    for (std::size_t k = read; k < unapplied.size(); ++k) {
      note(fmt::format("the write of {} to {} is lost with the link", bj::serialize(unapplied[k]->second.value),
                       unapplied[k]->second.id));
      events_.erase(unapplied[k]);
    }
  }

  void report(std::int64_t id, const bj::value& value, bool by_user) {
    if (!by_user && s_.resolume.muted == id) return;
    // One parameter's reports keep their order; the reports of the program's writes to different parameters
    // may overtake each other, the user's own moves are reported at once.
    std::int64_t at = now_ + (!by_user && s_.resolume.report_jitter > 0 ? draw(rng_, 0, s_.resolume.report_jitter) : 0);
    at = std::max(at, last_report_[id]);
    last_report_[id] = at;
    schedule(at, Event{Event::Report, id, value, session_, by_user});
  }

  void send(std::int64_t id, const bj::value& value) {
    std::int64_t at = now_ + (s_.resolume.lateness_max > 0 ? draw(rng_, 0, s_.resolume.lateness_max) : 0);
    at = std::max(at, last_apply_);
    if (s_.resolume.split_every > 0 && ++written_ % s_.resolume.split_every == 0) {
      at = std::max(at, last_apply_ + s_.resolume.split_pause);
    }
    const std::int64_t stall_end = s_.resolume.stall_from + s_.resolume.stall_ms;
    if (s_.resolume.stall_from >= 0 && at >= s_.resolume.stall_from && at < stall_end) at = stall_end;
    last_apply_ = at;
    schedule(at, Event{Event::Apply, id, value, session_});
    if (!is_trigger(id)) sent_in_[id][session_] = value;
    if (is_trigger(id)) {
      ++fires_[id];
    } else {
      sets_sent_[id].push_back(now_);
    }
  }

  void apply(const Event& e) {
    note(fmt::format("Resolume applies {} to {}", bj::serialize(e.value), e.id));
    if (is_trigger(e.id)) {
      late_triggers_ += e.session != session_;
      if (s_.resolume.echo_triggers) report(e.id, nullptr, false);
      return;
    }
    const bool changed = !same_parameter_value(held_[e.id], e.value);
    held_[e.id] = e.value;
    const bool silenced = s_.resolume.unreported_set && sets_applied_++ == *s_.resolume.unreported_set;
    if ((changed || s_.resolume.echo_unchanged) && !silenced) report(e.id, e.value, false);
  }

  // --- The program ---

  std::vector<std::int64_t> copies_of(std::int64_t id) const {
    const std::int64_t base = is_trigger(id) ? kTriggerIds : kValueIds;
    const std::size_t count = is_trigger(id) ? s_.trigger_copies : s_.value_copies;
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < count; ++i) ids.push_back(base + static_cast<std::int64_t>(i));
    return ids;
  }

  void write(const std::vector<WrittenValue>& writes) {
    std::vector<bj::value> known;
    for (const WrittenValue& w : writes) {
      const auto it = known_.find(w.parameter_id);
      known.push_back(it == known_.end() ? bj::value() : it->second);
    }
    const EchoLedger::Round round = ledger_.record(session_, writes, known);
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (!round.recorded[i]) {
        note(fmt::format("program leaves out {} to {}", bj::serialize(writes[i].value), writes[i].parameter_id));
        continue;
      }
      note(fmt::format("program writes {} to {} ({} awaited)", bj::serialize(writes[i].value), writes[i].parameter_id, ledger_.awaiting(session_, writes[i].parameter_id)));
      send(writes[i].parameter_id, writes[i].value);
    }
  }

  void change(std::int64_t source, const bj::value& value) {
    if (!is_trigger(source)) newest_ = value;
    std::vector<WrittenValue> writes;
    for (std::int64_t id : copies_of(source)) {
      if (id != source) writes.push_back({id, is_trigger(source) ? bj::value() : newest_});
    }
    write(writes);
  }

  void restore(std::int64_t id) {
    note(fmt::format("restore of {}", id));
    if (!newest_.is_null() && !is_trigger(id)) write({{id, newest_}});
  }

  void receive(std::int64_t id, const bj::value& value) {
    const UpdateOrigin origin = ledger_.take_update(session_, id, value);
    static const char* const kOrigins[] = {"the user's", "an echo", "an echo over a change"};
    note(fmt::format("report of {}: {}, {} ({} awaited there)", id, bj::serialize(value), kOrigins[static_cast<int>(origin)],
                     ledger_.awaiting(session_, id)));
    if (!is_trigger(id)) known_[id] = value;
    if (origin == UpdateOrigin::Change) change(id, value);
    if (origin == UpdateOrigin::EchoOverChange) schedule(now_ + kRestoreAfterMs, Event{Event::Restore, id, value, session_});
  }

  void answer(std::int64_t id, const bj::value& value) {
    const bool own = ledger_.take_answer(session_, id, value);
    // A copy reported in this session already is known better than by its answer.
    if (is_trigger(id) || known_.contains(id)) return;
    note(fmt::format("answer of {}: {}{}", id, bj::serialize(value), own ? ", the program's own" : ""));
    known_[id] = value;
    const auto before = before_drop_.find(id);
    const bool kept = before == before_drop_.end() || same_parameter_value(before->second, value) || own;
    if (!kept) {
      ledger_.take_change(session_, id);
      change(id, value);
    } else if (!newest_.is_null() && !same_parameter_value(newest_, value)) {
      write({{id, newest_}});
    }
  }

  const Sequence& s_;
  std::mt19937_64 rng_;
  std::multimap<std::pair<std::int64_t, std::uint64_t>, Event> events_;
  std::uint64_t next_event_ = 0;
  std::int64_t now_ = 0;
  // Resolume
  std::map<std::int64_t, bj::value> held_;
  std::map<std::int64_t, std::int64_t> last_report_;
  std::int64_t last_apply_ = 0;
  std::int64_t written_ = 0;
  std::int64_t sets_applied_ = 0;
  std::map<std::int64_t, std::size_t> fires_;
  std::map<std::int64_t, std::vector<std::int64_t>> sets_sent_;
  std::map<std::int64_t, std::map<std::uint64_t, bj::value>> sent_in_;
  std::size_t late_triggers_ = 0;
  // The program
  EchoLedger ledger_;
  std::uint64_t session_ = 1;
  bool connected_ = true;
  std::map<std::int64_t, bj::value> known_;
  std::map<std::int64_t, bj::value> before_drop_;
  bj::value newest_;
  bj::value last_user_move_;
};

// What the person does once all is quiet after a dropped link: each copy the dropped link's sets went to is
// moved away from the value last sent it then and back to it (a switch off and on, a range to a fresh value
// and back), and where Resolume reports triggers each trigger copy is tapped, in turn, a few seconds apart.
// Where a value copy may leave a change unreported (outside what Resolume promises) it may never be settled,
// and a trigger copy that never reports is left out.
std::vector<Action> later_actions(const Simulation& sim, const Sequence& s) {
  std::vector<Action> actions;
  const bool value_copy_muted = s.resolume.muted && *s.resolume.muted < kTriggerIds;
  if (!s.resolume.unreported_set && !value_copy_muted) {
    for (std::size_t i = 0; i < s.value_copies; ++i) {
      const std::int64_t id = kValueIds + static_cast<std::int64_t>(i);
      const auto* sent = sim.sent_in(id);
      if (sent == nullptr || !sent->contains(1)) continue;
      const bj::value& lost = sent->at(1);
      const bj::value away = s.switches ? bj::value(!lost.as_bool()) : bj::value(0.5 + 0.001 * static_cast<double>(i));
      actions.push_back({kLaterGapMs, id, away});
      actions.push_back({kLaterGapMs, id, lost});
    }
  }
  if (s.resolume.echo_triggers) {
    for (std::size_t i = 0; i < s.trigger_copies; ++i) {
      const std::int64_t id = kTriggerIds + static_cast<std::int64_t>(i);
      if (s.resolume.muted != id) actions.push_back({kLaterGapMs, id, nullptr});
    }
  }
  return actions;
}

// Once the new session has settled every copy, the dropped link's writes take none of the person's later
// moves: each is followed by every copy and leaves the moved copy alone, each tap fires every other copy once.
void check_later_actions(Simulation& sim, const Sequence& s) {
  for (const Action& a : later_actions(sim, s)) {
    SCOPED_TRACE(fmt::format("{} ms after the play: {} {}{}", sim.now() + a.at, a.value.is_null() ? "tap on" : "move of",
                             a.id, a.value.is_null() ? std::string() : " to " + bj::serialize(a.value)));
    const std::map<std::int64_t, std::size_t> fired = sim.fires();
    const std::int64_t from = sim.now() + a.at;
    if (a.value.is_null()) {
      ASSERT_EQ(sim.awaited(a.id), 0u) << "a trigger is awaited on a copy the new session settled";
    }
    ASSERT_TRUE(sim.play_later({{0, a.id, a.value}}, a.at)) << "the program never stopped writing";
    if (a.value.is_null()) {
      for (const auto& [id, count] : sim.fires()) {
        EXPECT_EQ(count - fired.at(id), id == a.id ? 0u : 1u) << "copy " << id << "'s fires for the tap";
      }
      continue;
    }
    for (const auto& [id, value] : sim.held()) {
      EXPECT_TRUE(same_parameter_value(value, a.value)) << "copy " << id << " holds " << bj::serialize(value);
    }
    const auto sent = sim.sets_sent().find(a.id);
    if (sent != sim.sets_sent().end()) {
      for (std::int64_t at : sent->second) EXPECT_LT(at, from) << "the moved copy was written at " << at << " ms";
    }
  }
}

void check_end(Simulation& sim, const Sequence& s);

void check_sequence(std::uint64_t seed) {
  const Sequence s = random_sequence(seed);
  SCOPED_TRACE(fmt::format("seed {}: {}", seed, s.describe()));
  Simulation sim(s, seed);
  ASSERT_TRUE(sim.run()) << "the program never stopped writing";
  check_end(sim, s);
  if (s.resolume.drop_at >= 0) check_later_actions(sim, s);
}

void check_end(Simulation& sim, const Sequence& s) {

  // N taps in all fire each copy at most N times; with every trigger reported and nothing lost, exactly
  // the taps of the other copies.
  std::map<std::int64_t, std::size_t> owed;
  std::size_t taps = 0;
  for (const Action& a : s.actions) {
    if (!a.value.is_null()) continue;
    ++taps;
    for (const auto& [id, fired] : sim.fires()) owed[id] += id != a.id;
  }
  const bool every_trigger_reported = s.resolume.echo_triggers && s.resolume.drop_at < 0 &&
                                      !(s.resolume.muted && *s.resolume.muted >= kTriggerIds);
  for (const auto& [id, fired] : sim.fires()) {
    // A trigger of the dropped link applied after the new session settled its copy reads as a tap there.
    EXPECT_LE(fired, taps + sim.late_triggers()) << "copy " << id << " fired more often than there were taps";
    if (every_trigger_reported) {
      EXPECT_EQ(fired, owed[id]) << "copy " << id;
    }
  }

  // Resolume promises a report of every change it applies: then nothing the program set stays awaited, and
  // its copies end together. A change applied without a report (outside that promise) leaves the program
  // guessing what that copy holds until a later write of it is reported: only the loop is ruled out then.
  const bool value_copy_muted = s.resolume.muted && *s.resolume.muted < kTriggerIds;
  if (s.resolume.unreported_set || value_copy_muted) return;
  // A link that drops while a switch's writes are on their way leaves the two values' reports unaccounted
  // for between the sessions; a person moving that switch while they land may leave a copy on the other
  // value until the Control's next move.
  if (s.switches && s.resolume.drop_at >= 0) return;
  std::size_t sets_awaited = 0;
  for (const auto& [id, value] : sim.held()) sets_awaited += sim.sets_awaited(id);
  EXPECT_EQ(sets_awaited, 0u) << "sets still awaited once everything was applied and reported";

  // Every copy ends on one value; the user's last move where no value the program had on its way can be it.
  std::optional<bj::value> first;
  for (const auto& [id, value] : sim.held()) {
    if (!first) first = value;
    EXPECT_TRUE(same_parameter_value(*first, value)) << "copy " << id << " holds " << bj::serialize(value)
                                                     << ", copy " << kValueIds << " " << bj::serialize(*first);
  }
  if (!s.switches && s.resolume.drop_at < 0 && !sim.last_user_move().is_null() && first) {
    EXPECT_TRUE(same_parameter_value(*first, sim.last_user_move()))
        << "copies end on " << bj::serialize(*first) << ", the user's last move reported was "
        << bj::serialize(sim.last_user_move());
    // A copy being dragged is not written from its drag's first move to its last (unless a move of another
    // copy made before it was reported only after it).
    for (std::size_t k = 0; s.resolume.report_jitter == 0 && k < s.actions.size();) {
      const Action& a = s.actions[k];
      std::size_t end = k;
      while (end + 1 < s.actions.size() && s.actions[end + 1].id == a.id && !s.actions[end + 1].value.is_null() &&
             s.actions[end + 1].at - s.actions[end].at <= kDragGapMs) {
        ++end;
      }
      if (!a.value.is_null() && end > k) {
        const auto sent = sim.sets_sent().find(a.id);
        if (sent != sim.sets_sent().end()) {
          for (std::int64_t at : sent->second) {
            EXPECT_FALSE(at > a.at && at < s.actions[end].at) << "copy " << a.id << " written at " << at << " ms during its drag";
          }
        }
      }
      k = end + 1;
    }
  }
}

}  // namespace

void check_echo_rule_sequence(std::uint64_t seed) {
  check_sequence(seed);
  if (!::testing::Test::HasFailure()) return;
  const Sequence s = random_sequence(seed);
  Simulation traced(s, seed);
  traced.tracing = true;
  if (traced.run() && s.resolume.drop_at >= 0) {
    for (const Action& a : later_actions(traced, s)) {
      if (!traced.play_later({{0, a.id, a.value}}, a.at)) break;
    }
  }
  ADD_FAILURE() << "seed " << seed << ", what happened:\n" << traced.trace;
}

std::pair<std::uint64_t, std::uint64_t> model_seeds(std::uint64_t first, std::uint64_t last) {
  if (const char* seeds = std::getenv("OVREL_MODEL_SEEDS")) {
    const std::string text(seeds);
    const std::size_t dash = text.find('-');
    first = std::stoull(text.substr(0, dash));
    last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
  }
  return {first, last};
}

}  // namespace ovrel::test
