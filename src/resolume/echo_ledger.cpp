#include "resolume/echo_ledger.h"

#include <algorithm>
#include <utility>

namespace ovrel {

bool same_parameter_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    return static_cast<float>(a.to_number<double>()) == static_cast<float>(b.to_number<double>());
  }
  return a == b;
}

void EchoLedger::adopt_locked(std::uint64_t session) {
  if (session <= session_) return;
  session_ = session;
  // Nothing of an older session will be answered: writers waiting on it go on.
  answered_locked(next_sequence_ - 1);
}

void EchoLedger::answered_locked(std::uint64_t sequence) {
  if (sequence <= answered_through_) return;
  answered_through_ = sequence;
  last_progress_ = Clock::now();
  progress_.raise(answered_through_);
}

std::deque<EchoLedger::Sent>& EchoLedger::awaiting_locked(Parameter& parameter, std::uint64_t session) {
  std::deque<Sent>& awaiting = parameter.awaiting;
  if (parameter.session != session) {
    parameter.session = session;
    for (Sent& sent : awaiting) {
      if (sent.kind != Kind::Set) continue;
      if (parameter.unconfirmed.size() >= kAwaitedPerParameter) parameter.unconfirmed.pop_front();
      parameter.unconfirmed.push_back(std::move(sent.value));
    }
    awaiting.clear();
    return awaiting;
  }
  // Resolume answered something sent after these: whatever they changed was reported before it.
  while (!awaiting.empty() && awaiting.front().sequence < answered_through_) awaiting.pop_front();
  return awaiting;
}

void EchoLedger::prune_locked() {
  if (parameters_.size() <= prune_above_) return;
  // An older session's writes and REST writes still count: their values wait for a report.
  std::erase_if(parameters_, [](const auto& entry) {
    const Parameter& p = entry.second;
    return p.awaiting.empty() && p.unconfirmed.empty() && p.by_rest.empty();
  });
  prune_above_ = std::max<std::size_t>(256, parameters_.size() * 2);
}

EchoLedger::Round EchoLedger::record(std::uint64_t session, std::vector<WrittenValue> writes,
                                     const std::vector<boost::json::value>& known) {
  Round round;
  round.recorded.resize(writes.size(), false);
  round.sequence.resize(writes.size(), 0);
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked();
  round.first = next_sequence_;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    WrittenValue& write = writes[i];
    std::deque<Sent>& awaiting = awaiting_locked(parameters_[write.parameter_id], session);
    const bool trigger = write.value.is_null();
    if (!trigger) {
      // What the parameter will hold once Resolume has applied what it has not echoed yet.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      for (auto it = awaiting.rbegin(); it != awaiting.rend(); ++it) {
        if (it->kind == Kind::Set) {
          will_hold = &it->value;
          break;
        }
      }
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
    }
    if (awaiting.size() >= kAwaitedPerParameter) awaiting.pop_front();
    const std::uint64_t sequence = next_sequence_++;
    awaiting.push_back(Sent{sequence, trigger ? Kind::Trigger : Kind::Set, std::move(write.value)});
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  return round;
}

std::uint64_t EchoLedger::record_subscription(std::uint64_t session, std::int64_t parameter_id, bool barrier) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked();
  std::deque<Sent>& awaiting = awaiting_locked(parameters_[parameter_id], session);
  if (awaiting.size() >= kAwaitedPerParameter) awaiting.pop_front();
  const std::uint64_t sequence = next_sequence_++;
  awaiting.push_back(Sent{sequence, barrier ? Kind::Barrier : Kind::Subscription, {}});
  return sequence;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || it->second.session != session) return;
  std::erase_if(it->second.awaiting, [&](const Sent& s) { return s.sequence == sequence; });
}

UpdateOrigin EchoLedger::take_update(std::uint64_t session, std::int64_t parameter_id,
                                     const boost::json::value& value) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return UpdateOrigin::Change;
  Parameter& parameter = it->second;
  std::deque<Sent>& awaiting = awaiting_locked(parameter, session);
  // Echoes come in the order of the writes: the oldest write it can be is the one it echoes.
  const auto echoed = std::find_if(awaiting.begin(), awaiting.end(), [&](const Sent& s) {
    if (s.kind == Kind::Trigger) return true;
    return s.kind == Kind::Set && !value.is_null() && same_parameter_value(s.value, value);
  });
  if (echoed != awaiting.end()) {
    const std::uint64_t sequence = echoed->sequence;
    const bool over_change = echoed->kind == Kind::Set && echoed->after_change;
    awaiting.erase(echoed);
    answered_locked(sequence);
    // A PUT answered before this set was sent was applied before it: its report came first, if any.
    std::erase_if(parameter.by_rest, [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= sequence; });
    for (RestWrite& w : parameter.by_rest) w.reported_since = true;
    return over_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  if (!value.is_null()) {
    const auto by_rest = std::find_if(parameter.by_rest.begin(), parameter.by_rest.end(),
                                      [&](const RestWrite& w) { return same_parameter_value(w.value, value); });
    if (by_rest != parameter.by_rest.end()) {
      const bool over_report = by_rest->reported_since;
      parameter.by_rest.erase(by_rest);
      return over_report ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
    }
  }
  // The user's: whatever of the program's is still to come for this parameter lands after it.
  for (Sent& s : awaiting) s.after_change = true;
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  return UpdateOrigin::Change;
}

AnswerOrigin EchoLedger::take_answer(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return {};
  std::deque<Sent>& awaiting = awaiting_locked(it->second, session);
  const auto answered = std::find_if(awaiting.begin(), awaiting.end(), [](const Sent& s) {
    return s.kind == Kind::Subscription || s.kind == Kind::Barrier;
  });
  if (answered == awaiting.end()) return {};
  const AnswerOrigin origin{answered->kind == Kind::Barrier, answered->sequence};
  awaiting.erase(answered);
  answered_locked(origin.sequence);
  return origin;
}

bool EchoLedger::wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                              std::uint64_t answered) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || session < it->second.session) return false;
  Parameter& parameter = it->second;
  awaiting_locked(parameter, session);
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
    std::erase_if(parameter.by_rest, [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= answered; });
  }
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  return own;
}

std::uint64_t EchoLedger::record_rest(std::int64_t parameter_id, boost::json::value value) {
  std::lock_guard lock(mutex_);
  prune_locked();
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

std::size_t EchoLedger::awaiting(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  const std::deque<Sent>& awaiting = awaiting_locked(it->second, session);
  return static_cast<std::size_t>(std::count_if(awaiting.begin(), awaiting.end(), [](const Sent& s) {
    return s.kind == Kind::Set || s.kind == Kind::Trigger;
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
  if (it->second.session == session_ && !awaiting_locked(it->second, session_).empty()) return;
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  answered_locked(next_sequence_ - 1);
}

}  // namespace ovrel
