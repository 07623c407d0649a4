#include "resolume/echo_ledger.h"

#include <algorithm>
#include <utility>

namespace ovrel {

namespace {

// At most this many shadows and overdue reports are kept: each stands for a write that may still come.
constexpr std::size_t kShadowsPerParameter = 8;
constexpr std::size_t kOverdueKept = 32;

}  // namespace

bool same_parameter_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    return static_cast<float>(a.to_number<double>()) == static_cast<float>(b.to_number<double>());
  }
  return a == b;
}

EchoLedger::RoundState* EchoLedger::round_locked(std::uint64_t round) {
  if (round < first_round_ || round - first_round_ >= rounds_.size()) return nullptr;
  return &rounds_[round - first_round_];
}

const EchoLedger::RoundState* EchoLedger::round_locked(std::uint64_t round) const {
  if (round < first_round_ || round - first_round_ >= rounds_.size()) return nullptr;
  return &rounds_[round - first_round_];
}

void EchoLedger::end_rounds_locked() {
  rounds_.clear();
  first_round_ = next_round_;
}

void EchoLedger::end_barrier_locked(std::uint64_t sequence) {
  // A barrier follows the round it holds: the newest rounds are looked at first.
  for (auto it = rounds_.rbegin(); it != rounds_.rend(); ++it) {
    if (it->barrier == sequence) {
      it->barrier = 0;
      return;
    }
  }
}

void EchoLedger::adopt_locked(std::uint64_t session) {
  if (session <= session_) return;
  session_ = session;
  // A new session is a new Resolume as far as lateness goes.
  lateness_ = Clock::duration::zero();
  end_rounds_locked();
  overdue_.clear();
  // Nothing of an older session will be echoed: writers waiting on it go on.
  echoed_locked(next_sequence_ - 1, Clock::now());
}

EchoLedger::Clock::duration EchoLedger::in_flight_horizon_locked() const {
  return std::max<Clock::duration>(kInFlightFloor, 2 * lateness_);
}

EchoLedger::Clock::duration EchoLedger::echo_window_locked() const {
  return std::max<Clock::duration>(kEchoWindowFloor, 2 * lateness_);
}

void EchoLedger::seen_lateness_locked(Clock::duration age) { lateness_ = std::max(lateness_, age); }

void EchoLedger::echoed_locked(std::uint64_t sequence, Clock::time_point now) {
  if (sequence <= echoed_through_) return;
  echoed_through_ = sequence;
  last_progress_ = now;
  progress_.raise(echoed_through_);
}

bool EchoLedger::trigger_awaited_locked(const Sent& sent, Clock::time_point now) const {
  const Clock::duration age = now - sent.sent_at;
  if (age <= echo_window_locked()) return true;
  // Answered in turn, the barrier comes after the trigger was applied and reported; answered at once, it
  // holds nothing.
  const RoundState* round = round_locked(sent.round);
  return round != nullptr && round->barrier != 0 && age <= in_flight_horizon_locked();
}

EchoLedger::Parameter& EchoLedger::current_locked(Parameter& parameter, std::uint64_t session, Clock::time_point now) {
  std::deque<Sent>& awaiting = parameter.awaiting;
  if (parameter.session != session) {
    parameter.session = session;
    for (Sent& sent : awaiting) {
      if (sent.trigger) continue;
      if (parameter.unconfirmed.size() >= kAwaitedPerParameter) parameter.unconfirmed.pop_front();
      parameter.unconfirmed.push_back(std::move(sent.value));
    }
    awaiting.clear();
    parameter.shadows.clear();
    parameter.subscriptions.clear();
    return parameter;
  }
  // Oldest first: a set not reported within the horizon is lost, or within the echo window once a write
  // sent after it has been echoed; an overdue trigger is forgotten in time.
  const Clock::duration horizon = in_flight_horizon_locked();
  const Clock::duration window = echo_window_locked();
  while (!awaiting.empty()) {
    const Sent& front = awaiting.front();
    const Clock::duration age = now - front.sent_at;
    bool lost = false;
    if (front.trigger) {
      lost = age > std::max<Clock::duration>(kOverdueMemory, horizon);
    } else if (age > horizon) {
      lost = true;
    } else if (age > window) {
      lost = echoed_through_ > front.sequence;
    }
    if (!lost) break;
    awaiting.pop_front();
  }
  std::erase_if(parameter.shadows, [&](const Shadow& shadow) {
    const Clock::duration age = now - shadow.sent_at;
    if (age <= lateness_) return false;
    // Nothing sent after it echoed yet: Resolume may not have got this far.
    return echoed_through_ > shadow.sequence || age > horizon;
  });
  return parameter;
}

void EchoLedger::prune_locked(Clock::time_point now) {
  // Rounds are numbered as sent: the oldest go first once nothing can ask about them any more.
  const Clock::duration kept = kOverdueMemory + in_flight_horizon_locked();
  while (!rounds_.empty() && now - rounds_.front().sent_at > kept) {
    rounds_.pop_front();
    ++first_round_;
  }
  if (parameters_.size() <= prune_above_) return;
  // An older session's writes and REST writes still count: their values wait for a report.
  std::erase_if(parameters_, [](const auto& entry) {
    const Parameter& p = entry.second;
    return p.awaiting.empty() && p.shadows.empty() && p.subscriptions.empty() && p.unconfirmed.empty() &&
           p.by_rest.empty();
  });
  prune_above_ = std::max<std::size_t>(256, parameters_.size() * 2);
}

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
    std::deque<Sent>& awaiting = parameter.awaiting;
    const bool trigger = write.value.is_null();
    if (!trigger) {
      // What the parameter will hold once Resolume has applied what it has not echoed yet.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      for (auto it = awaiting.rbegin(); it != awaiting.rend(); ++it) {
        if (!it->trigger) {
          will_hold = &it->value;
          break;
        }
      }
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
    }
    if (awaiting.size() >= kAwaitedPerParameter) awaiting.pop_front();
    const std::uint64_t sequence = next_sequence_++;
    awaiting.push_back(Sent{sequence, round_id, now, trigger, std::move(write.value), false});
    if (trigger) ++state.triggers;
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  if (round.last >= round.first) last_round_ = round_id;
  return round;
}

std::uint64_t EchoLedger::record_subscription(std::uint64_t session, std::int64_t parameter_id, bool barrier,
                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked(now);
  Parameter& parameter = current_locked(parameters_[parameter_id], session, now);
  const std::uint64_t sequence = next_sequence_++;
  // Barriers a silent Resolume never answers would pile up behind every round of triggers.
  if (parameter.subscriptions.size() >= kAwaitedPerParameter) parameter.subscriptions.pop_front();
  parameter.subscriptions.push_back(Subscription{sequence, now, barrier});
  if (barrier) {
    RoundState* round = round_locked(last_round_);
    if (round != nullptr) round->barrier = sequence;
  }
  return sequence;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || it->second.session != session) return;
  Parameter& parameter = it->second;
  const auto sent = std::find_if(parameter.awaiting.begin(), parameter.awaiting.end(),
                                 [&](const Sent& s) { return s.sequence == sequence; });
  if (sent != parameter.awaiting.end()) {
    parameter.awaiting.erase(sent);
    return;
  }
  std::erase_if(parameter.subscriptions, [&](const Subscription& s) { return s.sequence == sequence; });
  end_barrier_locked(sequence);
}

UpdateOrigin EchoLedger::take_trigger_report_locked(Parameter& parameter, Clock::time_point now) {
  std::deque<Sent>& awaiting = parameter.awaiting;
  const auto taken = [&](std::uint64_t sequence) {
    std::erase_if(awaiting, [&](const Sent& s) { return s.trigger && s.sequence <= sequence; });
    echoed_locked(sequence, now);
    return UpdateOrigin::Echo;
  };
  // Triggers are applied in the order sent: a report is the oldest one's echo, if it is one at all.
  const Sent& oldest = *std::find_if(awaiting.begin(), awaiting.end(), [](const Sent& s) { return s.trigger; });
  const Clock::duration age = now - oldest.sent_at;
  if (trigger_awaited_locked(oldest, now)) {
    if (age <= echo_window_locked()) seen_lateness_locked(age);
    return taken(oldest.sequence);
  }
  const std::uint64_t round = oldest.round;
  const RoundState* state = round_locked(round);
  const bool single = state != nullptr && state->triggers == 1;
  // A later Resolume than seen so far shows in a second overdue report of one round right after the
  // first, or, where a round has one trigger, in the next report as late as the one before it.
  const bool borne_out = std::any_of(overdue_.begin(), overdue_.end(), [&](const Overdue& o) {
    if (o.round == round) return now - o.at <= kRoundSpread;
    if (!single) return false;
    const Clock::duration spread = std::max<Clock::duration>(kRoundSpread, age / 8);
    return o.age > age - spread && o.age < age + spread;
  });
  if (borne_out) {
    seen_lateness_locked(age);
    return taken(oldest.sequence);
  }
  // Taken for the user's: if it was the late echo after all, the next overdue report bears it out.
  if (overdue_.size() >= kOverdueKept) overdue_.pop_front();
  overdue_.push_back(Overdue{round, now, age});
  const std::uint64_t sequence = oldest.sequence;
  std::erase_if(awaiting, [&](const Sent& s) { return s.sequence == sequence; });
  return UpdateOrigin::Change;
}

UpdateOrigin EchoLedger::take_set_report_locked(Parameter& parameter, const boost::json::value& value,
                                                Clock::time_point now) {
  std::deque<Sent>& awaiting = parameter.awaiting;
  // Echoes come in the order of the writes: the oldest write it can be is the one it echoes. One as late
  // as Resolume has been seen to be, if any: a write far older than that, left from a stall, changed
  // nothing or was never applied.
  const auto carries = [&](const Sent& s) { return !s.trigger && same_parameter_value(s.value, value); };
  const Clock::duration window = echo_window_locked();
  auto echoed = std::find_if(awaiting.begin(), awaiting.end(),
                             [&](const Sent& s) { return carries(s) && now - s.sent_at <= window; });
  if (echoed == awaiting.end()) echoed = std::find_if(awaiting.begin(), awaiting.end(), carries);
  if (echoed != awaiting.end()) {
    const Sent sent = std::move(*echoed);
    // The sets sent before it were applied first and reported nothing: they changed nothing.
    for (auto it = awaiting.begin(); it != awaiting.end();) {
      if (it->sequence > sent.sequence) break;
      if (it->trigger) {
        ++it;
        continue;
      }
      it = awaiting.erase(it);
    }
    seen_lateness_locked(now - sent.sent_at);
    echoed_locked(sent.sequence, now);
    // The shadows of older writes: applied before this one.
    std::erase_if(parameter.shadows, [&](const Shadow& s) { return s.sequence < sent.sequence; });
    if (parameter.shadows.size() >= kShadowsPerParameter) parameter.shadows.pop_front();
    parameter.shadows.push_back(Shadow{sent.sequence, sent.sent_at, sent.value, false});
    // A PUT answered before this set was sent was applied before it: its report came first, if any.
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= sent.sequence; });
    for (RestWrite& w : parameter.by_rest) w.reported_since = true;
    return sent.after_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  // What was taken for an echo may have been the user's move to the value on its way: this is the write.
  const auto shadow = std::find_if(parameter.shadows.begin(), parameter.shadows.end(),
                                   [&](const Shadow& s) { return same_parameter_value(s.value, value); });
  if (shadow != parameter.shadows.end()) {
    const bool over_change = shadow->after_change;
    parameter.shadows.erase(parameter.shadows.begin(), shadow + 1);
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
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return UpdateOrigin::Change;
  Parameter& parameter = current_locked(it->second, session, now);
  const bool triggers = std::any_of(parameter.awaiting.begin(), parameter.awaiting.end(),
                                    [](const Sent& s) { return s.trigger; });
  UpdateOrigin origin = UpdateOrigin::Change;
  if (triggers) {
    origin = take_trigger_report_locked(parameter, now);
  } else if (!value.is_null()) {
    origin = take_set_report_locked(parameter, value, now);
  }
  if (origin != UpdateOrigin::Change) return origin;
  // The user's: whatever of the program's is still to come for this parameter lands after it.
  for (Sent& s : parameter.awaiting) s.after_change = true;
  for (Shadow& s : parameter.shadows) s.after_change = true;
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  return UpdateOrigin::Change;
}

AnswerOrigin EchoLedger::take_answer(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return {};
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return {};
  std::deque<Subscription>& subscriptions = current_locked(it->second, session, now).subscriptions;
  if (subscriptions.empty()) return {};
  const Subscription answered = subscriptions.front();
  subscriptions.pop_front();
  if (answered.barrier) {
    end_barrier_locked(answered.sequence);
    // Answered in turn, it is as late as Resolume applies; answered at once, it says nothing.
    seen_lateness_locked(now - answered.sent_at);
  }
  return {answered.barrier, answered.sequence};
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

EchoLedger::Clock::time_point EchoLedger::last_progress() {
  std::lock_guard lock(mutex_);
  return last_progress_;
}

EchoLedger::Clock::duration EchoLedger::lateness() {
  std::lock_guard lock(mutex_);
  return lateness_;
}

std::size_t EchoLedger::awaiting(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  const std::deque<Sent>& awaiting = current_locked(it->second, session, now).awaiting;
  return static_cast<std::size_t>(std::count_if(awaiting.begin(), awaiting.end(), [&](const Sent& s) {
    return !s.trigger || trigger_awaited_locked(s, now);
  }));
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
  if (parameter.session == session_ && !current_locked(parameter, session_, Clock::now()).awaiting.empty()) return;
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  end_rounds_locked();
  overdue_.clear();
  echoed_locked(next_sequence_ - 1, Clock::now());
}

}  // namespace ovrel
