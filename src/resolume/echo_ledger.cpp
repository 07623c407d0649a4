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

// --- Sessions and progress ---------------------------------------------------------------------------

void EchoLedger::adopt_locked(std::uint64_t session) {
  if (session <= session_) return;
  session_ = session;
  for (auto& [id, parameter] : parameters_) {
    // Sent over a link that dropped: Resolume may still apply them, reported in this session, after anything
    // this session does to the copy.
    for (Write& write : parameter.writes) write.over_change = true;
    parameter.inherited = !parameter.writes.empty();
    parameter.subscriptions.clear();
  }
  older_writes_ = 0;
  for (const auto& [id, parameter] : parameters_) older_writes_ += parameter.writes.size();
  // Nothing of an older session raises the mark: writers waiting on it go on.
  progressed_locked(next_sequence_ - 1);
}

void EchoLedger::progressed_locked(std::uint64_t sequence) {
  if (sequence <= echoed_through_) return;
  echoed_through_ = sequence;
  last_progress_ = Clock::now();
  progress_.raise(echoed_through_);
}

void EchoLedger::drop_locked(Parameter& parameter, std::deque<Write>::iterator write) {
  if (write->session != session_) --older_writes_;
  parameter.writes.erase(write);
}

std::deque<EchoLedger::Write>::iterator EchoLedger::newest_set_locked(Parameter& parameter) {
  for (auto write = parameter.writes.end(); write != parameter.writes.begin();) {
    --write;
    if (write->session == session_ && !write->value.is_null()) return write;
  }
  return parameter.writes.end();
}

bool EchoLedger::was_let_go(const Parameter& parameter, const boost::json::value& value) {
  return std::any_of(parameter.let_go.begin(), parameter.let_go.end(),
                     [&](const boost::json::value& v) { return same_parameter_value(v, value); });
}

void EchoLedger::hear_locked(Parameter& parameter, const boost::json::value& value, bool answer) {
  const auto newest = newest_set_locked(parameter);
  if (newest == parameter.writes.end() || !same_parameter_value(newest->value, value)) return;
  // An answer may have been made before anything this session sent was applied: it shows the newest set's
  // value as landed only when no set of this session with another value is awaited before it (but those that
  // may have landed already), which would have to be applied between.
  if (answer && std::any_of(parameter.writes.begin(), newest, [&](const Write& w) {
        return w.session == session_ && !w.value.is_null() && !w.shadowed && !same_parameter_value(w.value, value);
      })) {
    return;
  }
  newest->heard = true;
}

void EchoLedger::settle_locked(Parameter& parameter) {
  if (parameter.answered_in != session_) return;
  const auto newest = newest_set_locked(parameter);
  if (newest != parameter.writes.end() ? !newest->heard : !parameter.inherited) return;
  // This session has heard the copy back and has no set there still to land: what the dropped link left
  // has landed, or never will, and its reports can only be taken for the user's from now on. A set of this
  // session whose value was reported is taken for landed, and so are those sent before it; so is a trigger
  // of this session whose report may have been taken for one of the dropped link's; the others still wait
  // for their own reports.
  const bool sets = newest != parameter.writes.end();
  for (auto write = parameter.writes.begin(); write != parameter.writes.end();) {
    if (write->session != session_ || (sets && !write->value.is_null()) || (write->value.is_null() && write->shadowed)) {
      if (write->session != session_) --older_writes_;
      if (!write->value.is_null() && !was_let_go(parameter, write->value)) {
        if (parameter.let_go.size() >= kAwaitedPerParameter) parameter.let_go.pop_front();
        parameter.let_go.push_back(std::move(write->value));
      }
      write = parameter.writes.erase(write);
    } else {
      ++write;
    }
  }
  parameter.inherited = false;
}

void EchoLedger::prune_locked() {
  if (parameters_.size() <= prune_above_) return;
  // REST writes still count: they wait for a report.
  std::erase_if(parameters_, [](const auto& entry) {
    const Parameter& p = entry.second;
    return p.writes.empty() && p.subscriptions.empty() && p.by_rest.empty() && p.let_go.empty();
  });
  prune_above_ = std::max<std::size_t>(256, parameters_.size() * 2);
}

// --- Writes ------------------------------------------------------------------------------------------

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
    Parameter& parameter = parameters_[write.parameter_id];
    const bool trigger = write.value.is_null();
    if (!trigger) {
      // What the copy will hold once Resolume has applied what this session sent it. A write of an ended
      // session may have been lost with its link: it proves nothing about what the copy will hold; nor does
      // one of this session that may have landed already under an ended session's name.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      for (auto sent = parameter.writes.rbegin(); sent != parameter.writes.rend(); ++sent) {
        if (sent->session == session_) {
          if (!sent->shadowed) will_hold = &sent->value;
          break;
        }
      }
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
      parameter.takes_sets = true;
    }
    if (parameter.writes.size() >= kAwaitedPerParameter) drop_locked(parameter, parameter.writes.begin());
    const std::uint64_t sequence = next_sequence_++;
    parameter.writes.push_back(Write{sequence, session_, std::move(write.value)});
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  return round;
}

std::uint64_t EchoLedger::record_subscription(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked();
  Parameter& parameter = parameters_[parameter_id];
  const std::uint64_t sequence = next_sequence_++;
  // Subscriptions a silent Resolume never answers would pile up.
  if (parameter.subscriptions.size() >= kAwaitedPerParameter) parameter.subscriptions.pop_front();
  parameter.subscriptions.push_back(sequence);
  return sequence;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (session != session_) return;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return;
  Parameter& parameter = it->second;
  const auto write = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                  [&](const Write& w) { return w.sequence == sequence; });
  if (write != parameter.writes.end()) {
    drop_locked(parameter, write);
    return;
  }
  std::erase(parameter.subscriptions, sequence);
}

// --- Reports -----------------------------------------------------------------------------------------

UpdateOrigin EchoLedger::take_rest_locked(Parameter& parameter, const boost::json::value& value) {
  const auto by_rest = std::find_if(parameter.by_rest.begin(), parameter.by_rest.end(),
                                    [&](const RestWrite& w) { return same_parameter_value(w.value, value); });
  if (by_rest == parameter.by_rest.end()) return UpdateOrigin::Change;
  const bool over_report = by_rest->reported_since;
  parameter.by_rest.erase(by_rest);
  return over_report ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
}

UpdateOrigin EchoLedger::take_report_locked(Parameter& parameter, const boost::json::value& value) {
  // A parameter takes sets or triggers, never both; a trigger's report may carry a value or not.
  const bool trigger = value.is_null() || (!parameter.writes.empty() && parameter.writes.front().value.is_null());
  if (trigger) {
    // Every trigger is reported once at most: the oldest one not matched yet is the one this may be.
    const auto fired = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                    [](const Write& w) { return w.value.is_null(); });
    if (fired == parameter.writes.end()) return UpdateOrigin::Change;
    const std::uint64_t sequence = fired->session == session_ ? fired->sequence : 0;
    if (sequence == 0) {
      // Sessions keep no order between them: this may as well have been the report of this session's oldest
      // trigger there, which then fired already.
      const auto own = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                    [&](const Write& w) { return w.session == session_ && !w.shadowed; });
      if (own != parameter.writes.end()) own->shadowed = true;
    }
    drop_locked(parameter, fired);
    if (sequence != 0) progressed_locked(sequence);
    return UpdateOrigin::Echo;
  }
  const auto echoed = std::find_if(parameter.writes.begin(), parameter.writes.end(), [&](const Write& w) {
    return !w.value.is_null() && same_parameter_value(w.value, value);
  });
  if (echoed == parameter.writes.end()) {
    const UpdateOrigin by_rest = parameter.by_rest.empty() ? UpdateOrigin::Change : take_rest_locked(parameter, value);
    if (by_rest != UpdateOrigin::Change) return by_rest;
    // The copy held this already, and nothing of the program's can have moved it unseen since: nothing moved
    // (Resolume may report a set that changed nothing).
    if (parameter.takes_sets && parameter.writes.empty() && parameter.reported_in == session_ &&
        same_parameter_value(parameter.last_value, value)) {
      return UpdateOrigin::Echo;
    }
    return UpdateOrigin::Change;
  }
  const std::uint64_t session = echoed->session;
  const std::uint64_t sequence = echoed->sequence;
  const bool over_change = echoed->over_change || parameter.inherited;
  // Resolume applied the sets its session sent there before this one first: whatever they had to report has
  // come. Another session's writes keep no order with this one's; nor does a write let go unheard, and this
  // report may be one of those landing. Then it tells nothing of the others, which are left to their own
  // reports: taken away, they would be read as the user's when they land, and so might the rounds those
  // send, in turn, without end. Whichever of the two it was, the other may still land: the value stays one
  // that may land unheard.
  std::size_t at = was_let_go(parameter, value) ? 0 : static_cast<std::size_t>(echoed - parameter.writes.begin());
  drop_locked(parameter, echoed);
  for (std::size_t i = 0; i < at;) {
    if (parameter.writes[i].session == session) {
      drop_locked(parameter, parameter.writes.begin() + static_cast<std::ptrdiff_t>(i));
      --at;
    } else {
      ++i;
    }
  }
  if (session != session_) {
    // Sessions keep no order between them: this report may as well have been of this session's write of
    // the value, which then landed already.
    for (Write& write : parameter.writes) {
      if (write.session == session_ && same_parameter_value(write.value, value)) write.shadowed = true;
    }
  } else {
    // A PUT answered before this set was sent was applied before it: its report came first, if any.
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= sequence; });
    for (RestWrite& w : parameter.by_rest) w.reported_since = true;
    progressed_locked(sequence);
  }
  return over_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
}

UpdateOrigin EchoLedger::take_update(std::uint64_t session, std::int64_t parameter_id,
                                     const boost::json::value& value) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  // A report of an ended session: the reader has moved on from it.
  if (session < session_) return UpdateOrigin::Change;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return UpdateOrigin::Change;
  Parameter& parameter = it->second;
  const UpdateOrigin origin = take_report_locked(parameter, value);
  if (parameter.inherited) {
    if (!value.is_null()) hear_locked(parameter, value, false);
    settle_locked(parameter);
  }
  parameter.last_value = value;
  parameter.reported_in = session_;
  if (origin == UpdateOrigin::Change) changed_locked(parameter);
  return origin;
}

void EchoLedger::changed_locked(Parameter& parameter) {
  for (Write& write : parameter.writes) write.over_change = true;
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
}

void EchoLedger::take_change(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return;
  const auto it = parameters_.find(parameter_id);
  if (it != parameters_.end()) changed_locked(it->second);
}

// --- Subscriptions and REST --------------------------------------------------------------------------

bool EchoLedger::take_answer(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return false;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return false;
  Parameter& parameter = it->second;
  std::uint64_t answered = 0;
  if (!parameter.subscriptions.empty()) {
    answered = parameter.subscriptions.front();
    parameter.subscriptions.pop_front();
  }
  const bool own = wrote_before_locked(parameter, value, answered);
  parameter.answered_in = session_;
  if (!value.is_null()) {
    // Reports of this session tell the copy better than its answer, which may have been made before them.
    if (parameter.reported_in != session_) {
      parameter.last_value = value;
      parameter.reported_in = session_;
      // The copy holds what this session last set there: the set may land changing nothing, and Resolume need
      // not report that.
      hear_locked(parameter, value, true);
    } else if (parameter.inherited) {
      hear_locked(parameter, value, true);
    }
  }
  settle_locked(parameter);
  return own;
}

bool EchoLedger::wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                              std::uint64_t answered) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return false;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return false;
  return wrote_before_locked(it->second, value, answered);
}

bool EchoLedger::wrote_before_locked(Parameter& parameter, const boost::json::value& value, std::uint64_t answered) {
  bool own = false;
  if (!value.is_null()) {
    const auto landed = std::find_if(parameter.writes.begin(), parameter.writes.end(), [&](const Write& w) {
      return w.session != session_ && !w.value.is_null() && same_parameter_value(w.value, value);
    });
    if (landed != parameter.writes.end()) {
      // Taken off: the copy holds its value. Not those sent before it: the copy may hold the value by the
      // user's own hand (the program gives a copy its own newest value back), and they may still land.
      own = true;
      drop_locked(parameter, landed);
    }
    const auto by_rest = std::find_if(parameter.by_rest.begin(), parameter.by_rest.end(),
                                      [&](const RestWrite& w) { return same_parameter_value(w.value, value); });
    if (by_rest != parameter.by_rest.end()) {
      parameter.by_rest.erase(by_rest);
      own = true;
    }
  }
  if (answered != 0) {
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= answered; });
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

// --- Views -------------------------------------------------------------------------------------------

EchoLedger::Clock::time_point EchoLedger::last_progress() {
  std::lock_guard lock(mutex_);
  return last_progress_;
}

std::size_t EchoLedger::awaiting(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  if (session != session_) return 0;
  const auto it = parameters_.find(parameter_id);
  return it == parameters_.end() ? 0 : it->second.writes.size();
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
  const bool current = std::any_of(parameter.writes.begin(), parameter.writes.end(),
                                   [&](const Write& w) { return w.session == session_; });
  if (current) return;
  older_writes_ -= parameter.writes.size();
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  older_writes_ = 0;
  progressed_locked(next_sequence_ - 1);
}

}  // namespace ovrel
