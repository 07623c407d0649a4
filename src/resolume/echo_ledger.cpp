#include "resolume/echo_ledger.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ovrel {

// A millionth is far below any change a person makes.
bool same_parameter_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.to_number<double>();
    const double y = b.to_number<double>();
    return std::fabs(x - y) <= 1e-6 * std::max({1.0, std::fabs(x), std::fabs(y)});
  }
  return a == b;
}

void EchoLedger::adopt_locked(std::uint64_t session, Clock::time_point now) {
  if (session <= session_) return;
  session_ = session;
  // Nothing of an older session will be echoed: writers waiting on it go on.
  echoed_through_ = next_sequence_ - 1;
  echoed_sent_at_ = now;
  last_progress_ = now;
  progress_.raise(echoed_through_);
}

std::deque<EchoLedger::Write>& EchoLedger::awaiting_locked(Parameter& parameter, std::uint64_t session,
                                                           Clock::time_point now) {
  std::deque<Write>& awaiting = parameter.awaiting;
  if (parameter.session != session) {
    parameter.session = session;
    for (Write& write : awaiting) {
      if (write.value.is_null()) continue;
      if (parameter.unconfirmed.size() >= kAwaitedPerParameter) parameter.unconfirmed.pop_front();
      parameter.unconfirmed.push_back(std::move(write.value));
    }
    awaiting.clear();
    return awaiting;
  }
  while (!awaiting.empty()) {
    const Write& oldest = awaiting.front();
    const bool read_past = oldest.sent + kEchoOvertake <= echoed_sent_at_ && oldest.sequence < echoed_through_;
    const bool trigger_done = oldest.value.is_null() && now - oldest.sent >= kEchoWindow;
    if (!read_past && !trigger_done) break;
    awaiting.pop_front();
  }
  return awaiting;
}

void EchoLedger::prune_locked() {
  if (parameters_.size() <= prune_above_) return;
  // An older session's writes still count: their values wait for a subscription's answer.
  std::erase_if(parameters_, [](const auto& entry) {
    return entry.second.awaiting.empty() && entry.second.unconfirmed.empty();
  });
  prune_above_ = std::max<std::size_t>(256, parameters_.size() * 2);
}

EchoLedger::Round EchoLedger::record(std::uint64_t session, std::vector<WrittenValue> writes,
                                     const std::vector<boost::json::value>& known, Clock::time_point now) {
  Round round;
  round.recorded.resize(writes.size(), false);
  round.sequence.resize(writes.size(), 0);
  std::lock_guard lock(mutex_);
  adopt_locked(session, now);
  prune_locked();
  round.first = next_sequence_;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    WrittenValue& write = writes[i];
    std::deque<Write>& awaiting = awaiting_locked(parameters_[write.parameter_id], session, now);
    if (!write.value.is_null()) {
      // What the parameter will hold once Resolume has applied what it has not echoed yet.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      for (auto it = awaiting.rbegin(); it != awaiting.rend(); ++it) {
        if (!it->value.is_null()) {
          will_hold = &it->value;
          break;
        }
      }
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
    }
    if (awaiting.size() >= kAwaitedPerParameter) awaiting.pop_front();
    const std::uint64_t sequence = next_sequence_++;
    awaiting.push_back(Write{sequence, std::move(write.value), now});
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  return round;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || it->second.session != session) return;
  std::erase_if(it->second.awaiting, [&](const Write& w) { return w.sequence == sequence; });
}

bool EchoLedger::take_echo(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session, now);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return false;
  std::deque<Write>& awaiting = awaiting_locked(it->second, session, now);
  // Echoes come in the order of the writes: the oldest write it can be is the one it echoes.
  const auto echoed = std::find_if(awaiting.begin(), awaiting.end(), [&](const Write& w) {
    if (w.value.is_null()) return now - w.sent < kEchoWindow;
    return !value.is_null() && same_parameter_value(w.value, value);
  });
  if (echoed == awaiting.end()) return false;
  if (echoed->sequence > echoed_through_) {
    echoed_through_ = echoed->sequence;
    echoed_sent_at_ = echoed->sent;
    last_progress_ = now;
    progress_.raise(echoed_through_);
  }
  awaiting.erase(echoed);
  return true;
}

bool EchoLedger::wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  adopt_locked(session, now);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end() || session < it->second.session) return false;
  awaiting_locked(it->second, session, now);
  std::deque<boost::json::value>& unconfirmed = it->second.unconfirmed;
  const bool own = !value.is_null() && std::any_of(unconfirmed.begin(), unconfirmed.end(), [&](const auto& written) {
    return same_parameter_value(written, value);
  });
  unconfirmed.clear();
  return own;
}

EchoLedger::Clock::time_point EchoLedger::last_progress() {
  std::lock_guard lock(mutex_);
  return last_progress_;
}

std::size_t EchoLedger::awaiting(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  return awaiting_locked(it->second, session, Clock::now()).size();
}

std::vector<std::int64_t> EchoLedger::parameter_ids() {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  ids.reserve(parameters_.size());
  for (const auto& entry : parameters_) ids.push_back(entry.first);
  return ids;
}

void EchoLedger::forget(std::uint64_t session, std::int64_t parameter_id) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  adopt_locked(session, now);
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return;
  if (it->second.session == session_ && !awaiting_locked(it->second, session_, now).empty()) return;
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  echoed_through_ = next_sequence_ - 1;
  echoed_sent_at_ = Clock::now();
  progress_.raise(echoed_through_);
}

}  // namespace ovrel
