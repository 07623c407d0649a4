#include "resolume/echo_ledger.h"

#include <algorithm>
#include <utility>

namespace ovrel {

namespace {

// At most this many writes whose report may still come are remembered per parameter.
constexpr std::size_t kLandingsPerParameter = 64;

}  // namespace

bool same_parameter_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    return static_cast<float>(a.to_number<double>()) == static_cast<float>(b.to_number<double>());
  }
  return a == b;
}

// --- Rounds ------------------------------------------------------------------------------------------

EchoLedger::RoundState* EchoLedger::round_locked(std::uint64_t round) {
  if (round < first_round_ || round - first_round_ >= rounds_.size()) return nullptr;
  return &rounds_[round - first_round_];
}

EchoLedger::Member* EchoLedger::member_locked(std::uint64_t round, std::uint32_t index) {
  RoundState* state = round_locked(round);
  if (state == nullptr || index >= state->triggers.size()) return nullptr;
  return &state->triggers[index];
}

EchoLedger::Member* EchoLedger::previous_member_locked(RoundState& round, std::uint32_t index) {
  while (index > 0) {
    Member& member = round.triggers[--index];
    if (member.state != TriggerState::Withdrawn) return &member;
  }
  return nullptr;
}

void EchoLedger::end_rounds_locked() {
  rounds_.clear();
  first_round_ = next_round_;
  undecided_.clear();
  single_overdue_.reset();
}

// --- Sessions and the passing of time ----------------------------------------------------------------

void EchoLedger::adopt_locked(std::uint64_t session) {
  if (session <= session_) return;
  session_ = session;
  // A new session is a new Resolume as far as lateness goes.
  lateness_.reset();
  end_rounds_locked();
  awaited_sets_.clear();
  passes_.clear();
  settled_below_ = 0;
  // Nothing of an older session will be echoed: writers waiting on it go on.
  echoed_locked(next_sequence_ - 1, Clock::now());
}

void EchoLedger::echoed_locked(std::uint64_t sequence, Clock::time_point now, bool shown) {
  if (shown && (passes_.empty() || passes_.back().first < sequence)) passes_.emplace_back(sequence, now);
  if (sequence <= echoed_through_) return;
  echoed_through_ = sequence;
  last_progress_ = now;
  progress_.raise(echoed_through_);
}

bool EchoLedger::set_awaited_after_locked(std::uint64_t sequence) const {
  return awaited_sets_.upper_bound(sequence) != awaited_sets_.end();
}

void EchoLedger::let_go_set_locked(Parameter& parameter, std::deque<Sent>::iterator sent) {
  awaited_sets_.erase(sent->sequence);
  if (parameter.landings.size() >= kLandingsPerParameter) parameter.landings.pop_front();
  // Kept in the order sent: landings are matched oldest first.
  const auto at = std::find_if(parameter.landings.begin(), parameter.landings.end(),
                               [&](const Landing& l) { return l.sequence > sent->sequence; });
  parameter.landings.insert(at, Landing{sent->sequence, sent->sent_at, std::move(sent->value), sent->after_change, false});
  parameter.sets.erase(sent);
}

void EchoLedger::advance_locked(Clock::time_point now) {
  // An echo kReportSpread old: every report of what was applied before it has come by now.
  while (!passes_.empty() && now - passes_.front().second >= kReportSpread) {
    settled_below_ = std::max(settled_below_, passes_.front().first);
    passes_.pop_front();
  }
  // Oldest first: once one is still within the window, so is every set sent after it.
  const Clock::duration window = lateness_.window(now);
  while (!awaited_sets_.empty() && awaited_sets_.begin()->first < settled_below_) {
    const std::uint64_t sequence = awaited_sets_.begin()->first;
    Parameter& parameter = parameters_[awaited_sets_.begin()->second.parameter_id];
    const auto sent = std::find_if(parameter.sets.begin(), parameter.sets.end(),
                                   [&](const Sent& s) { return s.sequence == sequence; });
    if (sent == parameter.sets.end()) {
      awaited_sets_.erase(awaited_sets_.begin());
      continue;
    }
    if (now - sent->sent_at <= window) break;
    let_go_set_locked(parameter, sent);
  }
}

EchoLedger::Parameter& EchoLedger::current_locked(Parameter& parameter, std::uint64_t session, Clock::time_point now) {
  if (parameter.session != session) {
    parameter.session = session;
    for (Sent& sent : parameter.sets) {
      if (parameter.unconfirmed.size() >= kAwaitedPerParameter) parameter.unconfirmed.pop_front();
      parameter.unconfirmed.push_back(std::move(sent.value));
    }
    parameter.sets.clear();
    parameter.landings.clear();
    parameter.triggers.clear();
    parameter.subscriptions.clear();
    return parameter;
  }
  const Clock::duration window = lateness_.window(now);
  std::erase_if(parameter.landings, [&](const Landing& landing) {
    if (now - landing.sent_at <= window) return false;
    // A matched write was applied before a write echoed a while ago: its report has come, if it had one.
    if (landing.matched && landing.sequence < settled_below_) return true;
    // Nothing sent after it still on its way: Resolume has got past it.
    return !set_awaited_after_locked(landing.sequence);
  });
  for (auto ref = parameter.triggers.begin(); ref != parameter.triggers.end();) {
    if (now - ref->sent_at <= kTriggerMemory) break;
    Member* member = member_locked(ref->round, ref->index);
    if (member != nullptr) member->state = TriggerState::Lapsed;
    ref = parameter.triggers.erase(ref);
  }
  return parameter;
}

void EchoLedger::prune_locked(Clock::time_point now) {
  advance_locked(now);
  // Rounds are numbered as sent: the oldest go once nothing can ask about them any more.
  while (!rounds_.empty() && now - rounds_.front().sent_at > kTriggerMemory + kReportSpread) {
    rounds_.pop_front();
    ++first_round_;
  }
  if (parameters_.size() <= prune_above_) return;
  // An older session's writes and REST writes still count: their values wait for a report.
  std::erase_if(parameters_, [](const auto& entry) {
    const Parameter& p = entry.second;
    return p.sets.empty() && p.landings.empty() && p.triggers.empty() && p.subscriptions.empty() &&
           p.unconfirmed.empty() && p.by_rest.empty();
  });
  prune_above_ = std::max<std::size_t>(256, parameters_.size() * 2);
}

// --- Writes ------------------------------------------------------------------------------------------

EchoLedger::Round EchoLedger::record(std::uint64_t session, std::vector<WrittenValue> writes,
                                     const std::vector<boost::json::value>& known, Clock::time_point now) {
  Round round;
  round.recorded.resize(writes.size(), false);
  round.sequence.resize(writes.size(), 0);
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked(now);
  // Numbered even when nothing of it goes out, so that the numbers stay the deque's indices.
  const std::uint64_t round_id = next_round_++;
  rounds_.emplace_back();
  RoundState& state = rounds_.back();
  state.sent_at = now;
  round.first = next_sequence_;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    WrittenValue& write = writes[i];
    Parameter& parameter = current_locked(parameters_[write.parameter_id], session, now);
    const bool trigger = write.value.is_null();
    if (!trigger) {
      // What the parameter will hold once Resolume has applied what it has not echoed yet.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      if (!parameter.sets.empty()) will_hold = &parameter.sets.back().value;
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
    }
    const std::uint64_t sequence = next_sequence_++;
    if (trigger) {
      if (parameter.triggers.size() >= kAwaitedPerParameter) {
        end_trigger_locked(parameter, parameter.triggers.begin(), TriggerState::Lapsed, now);
      }
      const auto index = static_cast<std::uint32_t>(state.triggers.size());
      state.triggers.push_back(Member{write.parameter_id, TriggerState::Awaited, now});
      parameter.triggers.push_back(TriggerRef{sequence, round_id, index, now});
    } else {
      if (parameter.sets.size() >= kAwaitedPerParameter) let_go_set_locked(parameter, parameter.sets.begin());
      parameter.sets.push_back(Sent{sequence, round_id, now, std::move(write.value), false});
      ++state.sets;
      awaited_sets_.emplace(sequence, AwaitedSet{write.parameter_id, now});
    }
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  return round;
}

std::uint64_t EchoLedger::record_subscription(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked(now);
  Parameter& parameter = current_locked(parameters_[parameter_id], session, now);
  const std::uint64_t sequence = next_sequence_++;
  // Subscriptions a silent Resolume never answers would pile up.
  if (parameter.subscriptions.size() >= kAwaitedPerParameter) parameter.subscriptions.pop_front();
  parameter.subscriptions.push_back(Subscription{sequence});
  return sequence;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || it->second.session != session) return;
  Parameter& parameter = it->second;
  const auto sent = std::find_if(parameter.sets.begin(), parameter.sets.end(),
                                 [&](const Sent& s) { return s.sequence == sequence; });
  if (sent != parameter.sets.end()) {
    if (RoundState* round = round_locked(sent->round)) --round->sets;
    awaited_sets_.erase(sequence);
    parameter.sets.erase(sent);
    return;
  }
  const auto ref = std::find_if(parameter.triggers.begin(), parameter.triggers.end(),
                                [&](const TriggerRef& r) { return r.sequence == sequence; });
  if (ref != parameter.triggers.end()) {
    end_trigger_locked(parameter, ref, TriggerState::Withdrawn, Clock::now());
    return;
  }
  std::erase_if(parameter.subscriptions, [&](const Subscription& s) { return s.sequence == sequence; });
}

// --- Reports -----------------------------------------------------------------------------------------

void EchoLedger::end_trigger_locked(Parameter& parameter, std::deque<TriggerRef>::iterator ref, TriggerState state,
                                    Clock::time_point now) {
  if (Member* member = member_locked(ref->round, ref->index)) {
    member->state = state;
    member->at = now;
  }
  parameter.triggers.erase(ref);
}

UpdateOrigin EchoLedger::take_lone_trigger_report_locked(Parameter& parameter, std::deque<TriggerRef>::iterator ref,
                                                          Clock::time_point now) {
  const Clock::duration age = now - ref->sent_at;
  if (age <= lateness_.window(now)) {
    // Time is all there is to go by: no sign of lateness, no progress.
    end_trigger_locked(parameter, ref, TriggerState::Echoed, now);
    return UpdateOrigin::Echo;
  }
  // Resolume reporting the program's answer to its own late echo: this report comes as late after the
  // last such one as both came after their triggers.
  const Clock::duration spread = std::max<Clock::duration>(kReportSpread, age / 8);
  const auto near = [&](Clock::duration a, Clock::duration b) { return a > b - spread && a < b + spread; };
  const bool chained = single_overdue_ && near(single_overdue_->age, age) && near(now - single_overdue_->at, age);
  if (chained) {
    single_overdue_.reset();
    lateness_.sample(ref->round, age, now);
    const std::uint64_t sequence = ref->sequence;
    end_trigger_locked(parameter, ref, TriggerState::Echoed, now);
    echoed_locked(sequence, now);
    return UpdateOrigin::Echo;
  }
  single_overdue_ = SingleOverdue{now, age};
  end_trigger_locked(parameter, ref, TriggerState::TakenByUser, now);
  return UpdateOrigin::Change;
}

bool EchoLedger::pointed_at_locked(std::uint64_t round_id, std::uint32_t index) const {
  return std::any_of(undecided_.begin(), undecided_.end(), [&](const UndecidedReport& r) {
    return !r.told && r.round == round_id && r.index == index;
  });
}

void EchoLedger::echo_member_locked(std::uint64_t round_id, std::uint32_t index, bool by_this_report,
                                    Clock::time_point now) {
  Member* member = member_locked(round_id, index);
  if (member == nullptr) return;
  const std::int64_t parameter_id = member->parameter_id;
  Parameter& parameter = parameters_[parameter_id];
  if (by_this_report) {
    parameter.trigger_report_claimed = true;
  } else {
    // Which of the parameter's reports still to be told was the echo: the newest waiting on this trigger,
    // else the parameter's newest report if it waits on another (that one goes back to awaiting its
    // own). Any other waiting on this trigger was a person's tap.
    const auto waiting = [&](const UndecidedReport& r) {
      return !r.told && r.session == session_ && r.parameter_id == parameter_id;
    };
    UndecidedReport* echo = nullptr;
    for (auto report = undecided_.rbegin(); report != undecided_.rend() && echo == nullptr; ++report) {
      if (waiting(*report) && report->round == round_id && report->index == index) echo = &*report;
    }
    for (auto report = undecided_.rbegin(); report != undecided_.rend() && echo == nullptr; ++report) {
      if (waiting(*report) && report->at == parameter.trigger_reported_at && !parameter.trigger_report_claimed) {
        echo = &*report;
      }
    }
    for (UndecidedReport& report : undecided_) {
      if (waiting(report) && report.round == round_id && report.index == index && &report != echo) {
        report.told = UpdateOrigin::Change;
      }
    }
    if (echo == nullptr) {
      // Taken for a change already: nothing to set right but the claim.
      if (now - parameter.trigger_reported_at <= kReportSpread) parameter.trigger_report_claimed = true;
    } else {
      echo->told = UpdateOrigin::Echo;
      if (echo->at == parameter.trigger_reported_at) parameter.trigger_report_claimed = true;
      Member* other = member_locked(echo->round, echo->index);
      if (other != nullptr && other != member && other->state == TriggerState::Undecided &&
          !pointed_at_locked(echo->round, echo->index)) {
        other->state = TriggerState::Awaited;
      }
    }
  }
  member->state = TriggerState::Echoed;
  member->at = now;
  // Resolume applies a parameter's triggers in order: those sent before it were applied before it, and
  // whatever they had to report has come.
  const auto ref = std::find_if(parameter.triggers.begin(), parameter.triggers.end(),
                                [&](const TriggerRef& r) { return r.round == round_id && r.index == index; });
  if (ref == parameter.triggers.end()) return;
  for (auto older = parameter.triggers.begin(); older != ref; ++older) {
    if (Member* lapsed = member_locked(older->round, older->index)) {
      lapsed->state = TriggerState::Lapsed;
      lapsed->at = now;
    }
  }
  parameter.triggers.erase(parameter.triggers.begin(), ref + 1);
}

UpdateOrigin EchoLedger::take_trigger_report_locked(Parameter& parameter, Clock::time_point now) {
  parameter.trigger_reported_at = now;
  parameter.trigger_report_claimed = false;

  // Resolume applies a parameter's triggers in order: the oldest there says what kind of round it is in.
  auto oldest = std::find_if(parameter.triggers.begin(), parameter.triggers.end(),
                             [&](const TriggerRef& r) { return member_locked(r.round, r.index) != nullptr; });
  if (oldest == parameter.triggers.end()) return UpdateOrigin::Change;
  RoundState* round = round_locked(oldest->round);
  const bool single = std::count_if(round->triggers.begin(), round->triggers.end(), [](const Member& m) {
                        return m.state != TriggerState::Withdrawn;
                      }) == 1;
  if (single) return take_lone_trigger_report_locked(parameter, oldest, now);

  // Resolume reports a parameter's triggers in the order sent: a report is the echo of the oldest still to
  // come there, or the user's. A later trigger of a round is echoed when the trigger before it was reported
  // just now, whatever that report was first taken for (it is set right here: a round's reports come
  // together). One whose round's echoes came or never will without it is let go on the way.
  for (auto ref = parameter.triggers.begin(); ref != parameter.triggers.end();) {
    RoundState* state = round_locked(ref->round);
    Member* member = state != nullptr ? &state->triggers[ref->index] : nullptr;
    Member* previous = member != nullptr ? previous_member_locked(*state, ref->index) : nullptr;
    if (member == nullptr || member->state == TriggerState::Undecided) {
      ++ref;
      continue;
    }
    // The oldest trigger there is a round's first: its report waits for the next one's.
    if (previous == nullptr) break;
    const bool just_now = now - previous->at <= kReportSpread;
    // Its parameter's newest report, whatever it was taken for, unless an echo already claimed it.
    const Parameter& before = parameters_[previous->parameter_id];
    const bool reported_just_now = !before.trigger_report_claimed && now - before.trigger_reported_at <= kReportSpread;
    bool evidence = false;
    switch (previous->state) {
      case TriggerState::Undecided:
        evidence = just_now || reported_just_now;
        break;
      case TriggerState::Echoed:
        evidence = just_now;
        break;
      case TriggerState::Awaited:
      case TriggerState::Refuted:
        evidence = reported_just_now;
        break;
      case TriggerState::TakenByUser:
      case TriggerState::Lapsed:
      case TriggerState::Withdrawn:
        break;
    }
    if (evidence) {
      const std::uint64_t round_id = ref->round;
      const std::uint32_t index = ref->index;
      const std::uint64_t sequence = ref->sequence;
      const auto previous_index = static_cast<std::uint32_t>(previous - state->triggers.data());
      if (previous->state != TriggerState::Echoed) {
        const Clock::time_point shown = previous->state == TriggerState::Undecided && just_now ? previous->at : now;
        lateness_.sample(round_id, shown - state->sent_at, now);
      }
      if (previous->state != TriggerState::Echoed) echo_member_locked(round_id, previous_index, false, now);
      echo_member_locked(round_id, index, true, now);
      echoed_locked(sequence, now);
      return UpdateOrigin::Echo;
    }
    const bool gone = previous->state == TriggerState::Lapsed || previous->state == TriggerState::Withdrawn ||
                      previous->state == TriggerState::TakenByUser ||
                      (previous->state == TriggerState::Echoed && !just_now);
    if (gone) {
      // The round's echoes came, or never will, without this one's: its own will not come now.
      member->state = TriggerState::Lapsed;
      member->at = now;
      ref = parameter.triggers.erase(ref);
      continue;
    }
    // Its echo comes before any later trigger's, after the one before it: this is the user's.
    return UpdateOrigin::Change;
  }

  // The first trigger of a round, the oldest there no other report waits on (else the oldest: either
  // report may be its echo): the next one's report tells.
  Member* first = nullptr;
  const TriggerRef* first_ref = nullptr;
  for (const TriggerRef& ref : parameter.triggers) {
    RoundState* state = round_locked(ref.round);
    if (state == nullptr || previous_member_locked(*state, ref.index) != nullptr) continue;
    Member& member = state->triggers[ref.index];
    if (first == nullptr || (first->state == TriggerState::Undecided && member.state != TriggerState::Undecided)) {
      first = &member;
      first_ref = &ref;
    }
    if (member.state != TriggerState::Undecided) break;
  }
  if (first == nullptr) return UpdateOrigin::Change;
  first->state = TriggerState::Undecided;
  first->at = now;
  undecided_.push_back(UndecidedReport{session_, first->parameter_id, first_ref->round, first_ref->index, now, std::nullopt});
  return UpdateOrigin::Undecided;
}

UpdateOrigin EchoLedger::take_set_report_locked(Parameter& parameter, const boost::json::value& value,
                                                Clock::time_point now) {
  std::deque<Sent>& sets = parameter.sets;
  // Echoes come in the order of the writes: the oldest write it can be is the one it echoes.
  const auto echoed = std::find_if(sets.begin(), sets.end(), [&](const Sent& s) { return same_parameter_value(s.value, value); });
  if (echoed != sets.end()) {
    const Sent sent = std::move(*echoed);
    sets.erase(echoed);
    awaited_sets_.erase(sent.sequence);
    // The sets sent before it were applied first and reported nothing: they changed nothing.
    while (!sets.empty() && sets.front().sequence < sent.sequence) {
      awaited_sets_.erase(sets.front().sequence);
      sets.pop_front();
    }
    // One report may be the user's move to the value on its way: a round reported whole shows how late
    // Resolume is and how far it got.
    bool shown = false;
    if (RoundState* round = round_locked(sent.round)) {
      round->latest_echo = std::max(round->latest_echo, now - sent.sent_at);
      shown = ++round->sets_echoed == round->sets;
      if (shown) lateness_.sample(sent.round, round->latest_echo, now);
    }
    echoed_locked(sent.sequence, now, shown);
    // Whatever of the parameter was sent before it was applied before it.
    std::erase_if(parameter.landings, [&](const Landing& l) { return l.sequence < sent.sequence; });
    if (parameter.landings.size() >= kLandingsPerParameter) parameter.landings.pop_front();
    parameter.landings.push_back(Landing{sent.sequence, sent.sent_at, sent.value, false, true});
    // A PUT answered before this set was sent was applied before it: its report came first, if any.
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= sent.sequence; });
    for (RestWrite& w : parameter.by_rest) w.reported_since = true;
    return sent.after_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  // A write whose report may still come: this is it landing.
  const auto landing = std::find_if(parameter.landings.begin(), parameter.landings.end(),
                                    [&](const Landing& l) { return same_parameter_value(l.value, value); });
  if (landing != parameter.landings.end()) {
    const bool over_change = landing->after_change;
    parameter.landings.erase(parameter.landings.begin(), landing + 1);
    return over_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  const auto by_rest = std::find_if(parameter.by_rest.begin(), parameter.by_rest.end(),
                                    [&](const RestWrite& w) { return same_parameter_value(w.value, value); });
  if (by_rest != parameter.by_rest.end()) {
    const bool over_report = by_rest->reported_since;
    parameter.by_rest.erase(by_rest);
    return over_report ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  return UpdateOrigin::Change;
}

UpdateOrigin EchoLedger::take_update(std::uint64_t session, std::int64_t parameter_id,
                                     const boost::json::value& value, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  // A report of an ended session: nothing of it is the current session's to settle.
  if (session < session_) return UpdateOrigin::Change;
  advance_locked(now);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return UpdateOrigin::Change;
  Parameter& parameter = current_locked(it->second, session, now);
  UpdateOrigin origin = UpdateOrigin::Change;
  if (!parameter.triggers.empty()) {
    origin = take_trigger_report_locked(parameter, now);
  } else if (!value.is_null()) {
    origin = take_set_report_locked(parameter, value, now);
  }
  if (origin != UpdateOrigin::Change) return origin;
  // The user's: whatever of the program's is still to come for this parameter lands after it.
  for (Sent& s : parameter.sets) s.after_change = true;
  for (Landing& l : parameter.landings) l.after_change = true;
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  return UpdateOrigin::Change;
}

UpdateOrigin EchoLedger::settle(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto report = std::find_if(undecided_.begin(), undecided_.end(), [&](const UndecidedReport& r) {
    return r.session == session && r.parameter_id == parameter_id;
  });
  if (report == undecided_.end()) return UpdateOrigin::Echo;
  const UndecidedReport undecided = *report;
  undecided_.erase(report);
  if (undecided.told) return *undecided.told;
  Member* member = member_locked(undecided.round, undecided.index);
  // No other trigger of the round was reported with it: a person's tap. Its echo may still come.
  if (member != nullptr && member->state == TriggerState::Undecided && !pointed_at_locked(undecided.round, undecided.index)) {
    member->state = TriggerState::Refuted;
  }
  return UpdateOrigin::Change;
}

std::uint64_t EchoLedger::take_answer(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return 0;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  std::deque<Subscription>& subscriptions = current_locked(it->second, session, Clock::now()).subscriptions;
  if (subscriptions.empty()) return 0;
  const std::uint64_t answered = subscriptions.front().sequence;
  subscriptions.pop_front();
  return answered;
}

bool EchoLedger::wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                              std::uint64_t answered) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || session < it->second.session) return false;
  Parameter& parameter = current_locked(it->second, session, Clock::now());
  const auto same = [&](const boost::json::value& written) { return same_parameter_value(written, value); };
  bool own = false;
  if (!value.is_null()) {
    own = std::any_of(parameter.unconfirmed.begin(), parameter.unconfirmed.end(), same);
    const auto by_rest = std::find_if(parameter.by_rest.begin(), parameter.by_rest.end(),
                                      [&](const RestWrite& w) { return same(w.value); });
    if (by_rest != parameter.by_rest.end()) {
      parameter.by_rest.erase(by_rest);
      own = true;
    }
  }
  parameter.unconfirmed.clear();
  if (answered != 0) {
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= answered; });
  }
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  return own;
}

std::uint64_t EchoLedger::record_rest(std::int64_t parameter_id, boost::json::value value) {
  std::lock_guard lock(mutex_);
  prune_locked(Clock::now());
  std::deque<RestWrite>& by_rest = parameters_[parameter_id].by_rest;
  if (by_rest.size() >= kAwaitedPerParameter) by_rest.pop_front();
  const std::uint64_t token = next_rest_token_++;
  by_rest.push_back(RestWrite{token, std::move(value), 0});
  return token;
}

void EchoLedger::rest_answered(std::int64_t parameter_id, std::uint64_t token, bool applied) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return;
  std::deque<RestWrite>& by_rest = it->second.by_rest;
  const auto write = std::find_if(by_rest.begin(), by_rest.end(), [&](const RestWrite& w) { return w.token == token; });
  if (write == by_rest.end()) return;
  if (applied) {
    write->answered_before = next_sequence_;
  } else {
    by_rest.erase(write);
  }
}

// --- Views -------------------------------------------------------------------------------------------

EchoLedger::Clock::time_point EchoLedger::last_progress() {
  std::lock_guard lock(mutex_);
  return last_progress_;
}

EchoLedger::Clock::duration EchoLedger::lateness(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return lateness_.at(now);
}

std::size_t EchoLedger::awaiting(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  advance_locked(now);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || it->second.session != session) return 0;
  const Parameter& parameter = current_locked(it->second, session, now);
  // A trigger's echo may come later than the window, but nothing is waiting for it any more.
  const Clock::duration window = lateness_.window(now);
  return parameter.sets.size() + static_cast<std::size_t>(std::count_if(
                                     parameter.triggers.begin(), parameter.triggers.end(),
                                     [&](const TriggerRef& r) { return now - r.sent_at <= window; }));
}

std::vector<std::int64_t> EchoLedger::parameter_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  ids.reserve(parameters_.size());
  for (const auto& entry : parameters_) ids.push_back(entry.first);
  return ids;
}

void EchoLedger::forget(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return;
  Parameter& parameter = it->second;
  if (parameter.session == session_) {
    const Parameter& current = current_locked(parameter, session_, Clock::now());
    if (!current.sets.empty() || !current.triggers.empty()) return;
  }
  for (const Sent& s : parameter.sets) awaited_sets_.erase(s.sequence);
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  awaited_sets_.clear();
  passes_.clear();
  end_rounds_locked();
  echoed_locked(next_sequence_ - 1, Clock::now());
  passes_.clear();
  settled_below_ = next_sequence_;
}

}  // namespace ovrel
