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

// --- Rounds and writes -------------------------------------------------------------------------------

EchoLedger::RoundState* EchoLedger::round_locked(std::uint64_t round) {
  const auto it = rounds_.find(round);
  return it == rounds_.end() ? nullptr : &it->second;
}

EchoLedger::Write* EchoLedger::write_locked(const WriteRef& ref) {
  RoundState* round = round_locked(ref.round);
  if (round == nullptr || ref.index >= round->writes.size()) return nullptr;
  return &round->writes[ref.index];
}

void EchoLedger::release_round_locked(std::uint64_t round_id) {
  const auto it = rounds_.find(round_id);
  if (it != rounds_.end() && it->second.open == 0 && it->second.pending_reports == 0) rounds_.erase(it);
}

void EchoLedger::close_write_locked(Parameter& parameter, std::deque<WriteRef>::iterator ref, WriteState state) {
  const WriteRef closing = *ref;
  parameter.writes.erase(ref);
  awaited_.erase(closing.sequence);
  RoundState* round = round_locked(closing.round);
  if (round == nullptr) return;
  Write& write = round->writes[closing.index];
  if (write.state == WriteState::Reported) --round->reported;
  if (write.excusable) {
    write.excusable = false;
    --round->excusable;
    --excusable_writes_;
  }
  write.state = state;
  --round->open;
  release_round_locked(closing.round);
}

void EchoLedger::let_go_locked(Parameter& parameter, std::deque<WriteRef>::iterator ref, bool remember) {
  const Write* write = write_locked(*ref);
  if (remember && write != nullptr && !write->value.is_null()) {
    if (parameter.landings.size() >= kLandingsPerParameter) parameter.landings.pop_front();
    // Kept in the order sent: landings are matched oldest first.
    const auto at = std::find_if(parameter.landings.begin(), parameter.landings.end(),
                                 [&](const Landing& l) { return l.sequence > write->sequence; });
    const RoundState* round = round_locked(ref->round);
    parameter.landings.insert(at, Landing{write->sequence, round->sent_at, write->value, write->after_change, false});
  }
  close_write_locked(parameter, ref, WriteState::LetGo);
}

void EchoLedger::let_go_older_locked(Parameter& parameter, std::uint64_t sequence) {
  // Resolume applies a parameter's writes in order: those sent there before it were applied first, and
  // whatever they had to report has come.
  for (auto ref = parameter.writes.begin(); ref != parameter.writes.end() && ref->sequence < sequence;) {
    const Write* older = write_locked(*ref);
    if (older != nullptr && older->state == WriteState::Awaited) {
      const std::size_t at = static_cast<std::size_t>(ref - parameter.writes.begin());
      close_write_locked(parameter, ref, WriteState::LetGo);
      ref = parameter.writes.begin() + static_cast<std::ptrdiff_t>(at);
      continue;
    }
    ++ref;
  }
}

void EchoLedger::prune_landings_locked(Parameter& parameter, Clock::time_point now) {
  if (parameter.landings.empty()) return;
  const Clock::duration window = lateness_.window(now);
  std::erase_if(parameter.landings, [&](const Landing& landing) {
    if (now - landing.sent_at <= window) return false;
    // A round of one matched is told by time alone.
    if (landing.matched) return true;
    // Nothing sent after it still on its way: Resolume has got past it.
    return !set_awaited_after_locked(landing.sequence);
  });
}

// --- Sessions and the passing of time ----------------------------------------------------------------

void EchoLedger::adopt_locked(std::uint64_t session) {
  if (session <= session_) return;
  session_ = session;
  // A new session is a new Resolume as far as lateness goes, and whether it reports triggers.
  lateness_.reset();
  passes_triggers_unreported_ = false;
  for (auto& [id, parameter] : parameters_) {
    // Resolume may have applied these and their echoes been lost with the link.
    for (const WriteRef& ref : parameter.writes) {
      const Write* write = write_locked(ref);
      if (write == nullptr || write->value.is_null()) continue;
      if (parameter.unconfirmed.size() >= kAwaitedPerParameter) parameter.unconfirmed.pop_front();
      parameter.unconfirmed.push_back(write->value);
    }
    parameter.writes.clear();
    parameter.landings.clear();
    parameter.subscriptions.clear();
    parameter.reported = false;
  }
  rounds_.clear();
  excusable_writes_ = 0;
  awaited_.clear();
  passes_.clear();
  settled_below_ = 0;
  undecided_.clear();
  reporting_rounds_.clear();
  settling_claimed_ = false;
  // Nothing of an older session will be echoed: writers waiting on it go on.
  echoed_locked(next_sequence_ - 1, Clock::now(), false);
}

void EchoLedger::echoed_locked(std::uint64_t sequence, Clock::time_point now, bool shown) {
  if (shown && (passes_.empty() || passes_.back().first < sequence)) passes_.emplace_back(sequence, now);
  if (sequence <= echoed_through_) return;
  echoed_through_ = sequence;
  last_progress_ = now;
  progress_.raise(echoed_through_);
}

bool EchoLedger::set_awaited_after_locked(std::uint64_t sequence) const {
  for (auto it = awaited_.upper_bound(sequence); it != awaited_.end(); ++it) {
    const auto round = rounds_.find(it->second.round);
    if (round != rounds_.end() && !round->second.writes[it->second.index].value.is_null()) return true;
  }
  return false;
}

void EchoLedger::advance_locked(Clock::time_point now) {
  // An echo kReportSpread old: every report of what was applied before it has come by now.
  while (!passes_.empty() && now - passes_.front().second >= kReportSpread) {
    settled_below_ = std::max(settled_below_, passes_.front().first);
    passes_.pop_front();
  }
  // Oldest first: once one is still within the window, so is every write sent after it. Reports of
  // other parameters may overtake a write's, so Resolume having got past it shows only after the window.
  const Clock::duration window = lateness_.window(now);
  auto it = awaited_.begin();
  while (it != awaited_.end() && it->first < settled_below_) {
    const WriteRef ref = it->second;
    RoundState* round = round_locked(ref.round);
    if (round == nullptr) {
      it = awaited_.erase(it);
      continue;
    }
    if (now - round->sent_at <= window) break;
    Write& write = round->writes[ref.index];
    // A write reported waits for the rest of its round.
    if (write.state != WriteState::Awaited) {
      ++it;
      continue;
    }
    const bool trigger = write.value.is_null();
    Parameter& parameter = parameters_[write.parameter_id];
    const auto at = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                 [&](const WriteRef& r) { return r.sequence == ref.sequence; });
    ++it;
    if (at == parameter.writes.end()) {
      awaited_.erase(ref.sequence);
      continue;
    }
    if (trigger) passes_triggers_unreported_ = true;
    let_go_locked(parameter, at, !trigger);
  }
}

void EchoLedger::prune_locked(Clock::time_point now) {
  advance_locked(now);
  if (parameters_.size() <= prune_above_) return;
  // REST writes and earlier sessions' values still count: they wait for a report.
  std::erase_if(parameters_, [](const auto& entry) {
    const Parameter& p = entry.second;
    return p.writes.empty() && p.landings.empty() && p.subscriptions.empty() && p.unconfirmed.empty() &&
           p.by_rest.empty();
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
  const std::uint64_t round_id = next_round_++;
  RoundState& state = rounds_[round_id];
  state.sent_at = now;
  state.writes.reserve(writes.size());
  round.first = next_sequence_;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    WrittenValue& write = writes[i];
    Parameter& parameter = parameters_[write.parameter_id];
    const bool trigger = write.value.is_null();
    if (!trigger) {
      // What the parameter will hold once Resolume has applied what it has not echoed yet.
      const boost::json::value* will_hold = i < known.size() && !known[i].is_null() ? &known[i] : nullptr;
      for (auto ref = parameter.writes.rbegin(); ref != parameter.writes.rend(); ++ref) {
        const Write* sent = write_locked(*ref);
        if (sent != nullptr && !sent->value.is_null()) {
          will_hold = &sent->value;
          break;
        }
      }
      if (will_hold != nullptr && same_parameter_value(*will_hold, write.value)) continue;
    }
    if (parameter.writes.size() >= kAwaitedPerParameter) {
      let_go_locked(parameter, parameter.writes.begin(), true);
    }
    const std::uint64_t sequence = next_sequence_++;
    const auto index = static_cast<std::uint32_t>(state.writes.size());
    state.writes.push_back(Write{write.parameter_id, sequence, std::move(write.value)});
    ++state.sent;
    ++state.open;
    const WriteRef ref{round_id, index, sequence};
    parameter.writes.push_back(ref);
    awaited_.emplace_hint(awaited_.end(), sequence, ref);
    round.recorded[i] = true;
    round.sequence[i] = sequence;
  }
  round.last = next_sequence_ - 1;
  if (state.sent == 0) rounds_.erase(round_id);
  return round;
}

std::uint64_t EchoLedger::record_subscription(std::uint64_t session, std::int64_t parameter_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  prune_locked(now);
  Parameter& parameter = parameters_[parameter_id];
  const std::uint64_t sequence = next_sequence_++;
  // Subscriptions a silent Resolume never answers would pile up.
  if (parameter.subscriptions.size() >= kAwaitedPerParameter) parameter.subscriptions.pop_front();
  parameter.subscriptions.push_back(Subscription{sequence});
  return sequence;
}

void EchoLedger::withdraw(std::uint64_t session, std::int64_t parameter_id, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (session != session_) return;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return;
  Parameter& parameter = it->second;
  const auto ref = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                [&](const WriteRef& r) { return r.sequence == sequence; });
  if (ref != parameter.writes.end()) {
    if (RoundState* round = round_locked(ref->round)) --round->sent;
    close_write_locked(parameter, ref, WriteState::Withdrawn);
    return;
  }
  std::erase_if(parameter.subscriptions, [&](const Subscription& s) { return s.sequence == sequence; });
}

// --- Reports -----------------------------------------------------------------------------------------

void EchoLedger::mark_changed_locked(Parameter& parameter, const boost::json::value& value, Clock::time_point at) {
  // Whatever of the program's is still to come for this parameter lands after the user's change; a write
  // reported already was applied before it.
  for (const WriteRef& ref : parameter.writes) {
    RoundState* round = round_locked(ref.round);
    if (round == nullptr || round->sent_at > at) continue;
    Write& write = round->writes[ref.index];
    if (write.state != WriteState::Awaited) continue;
    write.after_change = true;
    // Its copy no longer holds its value: its report will come.
    if (write.excusable && !same_parameter_value(write.value, value)) {
      write.excusable = false;
      --round->excusable;
      --excusable_writes_;
    }
  }
  for (Landing& l : parameter.landings) l.after_change = true;
  for (RestWrite& w : parameter.by_rest) w.reported_since = true;
}

void EchoLedger::echo_round_locked(std::uint64_t round_id, Clock::time_point now) {
  RoundState* round = round_locked(round_id);
  if (round == nullptr) return;
  // Kept while its reports are told below.
  ++round->pending_reports;
  lateness_.sample(round_id, round->latest_echo, now);
  std::uint64_t highest = 0;
  for (Write& write : round->writes) {
    if (write.state != WriteState::Awaited && write.state != WriteState::Reported) continue;
    Parameter& parameter = parameters_[write.parameter_id];
    const std::uint64_t sequence = write.sequence;
    highest = std::max(highest, sequence);
    const auto echoed = std::find_if(parameter.writes.begin(), parameter.writes.end(),
                                     [&](const WriteRef& r) { return r.sequence == sequence; });
    if (echoed != parameter.writes.end()) close_write_locked(parameter, echoed, WriteState::Echoed);
    let_go_older_locked(parameter, sequence);
    if (write.value.is_null()) continue;
    std::erase_if(parameter.landings, [&](const Landing& l) { return l.sequence < sequence; });
    // A PUT answered before this set was sent was applied before it: its report came first, if any.
    std::erase_if(parameter.by_rest,
                  [&](const RestWrite& w) { return w.answered_before != 0 && w.answered_before <= sequence; });
    for (RestWrite& w : parameter.by_rest) w.reported_since = true;
  }
  for (UndecidedReport& report : undecided_) {
    if (report.round != round_id || report.told) continue;
    // A trigger has no value to land over the user's: its echo is only ever an echo.
    const Write& write = round->writes[report.index];
    report.told = write.after_change && !write.value.is_null() ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  --round->pending_reports;
  release_round_locked(round_id);
  echoed_locked(highest, now, true);
  // Echoes at the head need nothing more: only what must still be acted on waits for the settling.
  while (!undecided_.empty() && undecided_.front().told == UpdateOrigin::Echo) {
    if (RoundState* named = round_locked(undecided_.front().round)) {
      --named->pending_reports;
      release_round_locked(undecided_.front().round);
    }
    undecided_.pop_front();
  }
}

void EchoLedger::refute_round_locked(std::uint64_t round_id) {
  RoundState* round = round_locked(round_id);
  if (round == nullptr) return;
  for (Write& write : round->writes) {
    if (write.state != WriteState::Reported) continue;
    // That report was the user's move of the copy, to this very value or a tap: the write is still on its
    // way and lands after it.
    write.state = WriteState::Awaited;
    --round->reported;
    Parameter& parameter = parameters_[write.parameter_id];
    const boost::json::value reported = write.value;
    mark_changed_locked(parameter, reported, write.reported_at);
    write.after_change = true;
    if (!write.value.is_null() && parameter.reported && same_parameter_value(parameter.last_value, write.value) &&
        !write.excusable) {
      // The copy holds its value already: applying it may change nothing and go unreported.
      write.excusable = true;
      ++round->excusable;
      ++excusable_writes_;
    }
  }
  for (UndecidedReport& report : undecided_) {
    if (report.round == round_id && !report.told) report.told = UpdateOrigin::Change;
  }
}

void EchoLedger::expire_locked(Clock::time_point now) {
  std::erase_if(reporting_rounds_, [&](std::uint64_t round_id) {
    const RoundState* round = round_locked(round_id);
    if (round == nullptr || round->reported == 0) return true;
    if (now - round->last_report_at <= kReportSpread) return false;
    refute_round_locked(round_id);
    return true;
  });
}

UpdateOrigin EchoLedger::take_unawaited_set_locked(Parameter& parameter, const boost::json::value& value,
                                                   Clock::time_point now) {
  prune_landings_locked(parameter, now);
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

UpdateOrigin EchoLedger::take_report_locked(Parameter& parameter, std::int64_t parameter_id,
                                            const boost::json::value& value, Clock::time_point now) {
  // A parameter takes sets or triggers, never both; a trigger's report may carry a value or not.
  bool trigger = value.is_null();
  if (!trigger && !parameter.writes.empty()) {
    const Write* first = write_locked(parameter.writes.front());
    trigger = first != nullptr && first->value.is_null();
  }
  const auto matches = [&](const Write& w) {
    return w.value.is_null() == trigger && (trigger || same_parameter_value(w.value, value));
  };
  // Reports of a parameter come in the order its writes were applied: a trigger's report is the echo of the
  // oldest trigger still to come there, a set's of the oldest set still to come there with its value.
  auto ref = parameter.writes.begin();
  Write* write = nullptr;
  for (; ref != parameter.writes.end(); ++ref) {
    Write* candidate = write_locked(*ref);
    if (candidate != nullptr && candidate->state == WriteState::Awaited && matches(*candidate)) {
      write = candidate;
      break;
    }
  }
  if (write == nullptr) {
    // A second report of a copy whose first still waits for its round: of the two, the later one comes
    // with the round's other reports, if either does, and the earlier one was the user's.
    for (ref = parameter.writes.begin(); ref != parameter.writes.end(); ++ref) {
      Write* candidate = write_locked(*ref);
      if (candidate != nullptr && candidate->state == WriteState::Reported && matches(*candidate)) {
        write = candidate;
        break;
      }
    }
    if (write == nullptr) return trigger ? UpdateOrigin::Change : take_unawaited_set_locked(parameter, value, now);
    for (UndecidedReport& report : undecided_) {
      if (report.round == ref->round && report.index == ref->index && !report.told) report.told = UpdateOrigin::Change;
    }
    write->state = WriteState::Awaited;
    --round_locked(ref->round)->reported;
  }

  const std::uint64_t round_id = ref->round;
  RoundState& round = *round_locked(round_id);
  const std::uint64_t sequence = write->sequence;
  if (round.sent == 1) {
    // A round of one write: there is no other report to go by.
    if (trigger) {
      if (passes_triggers_unreported_ && now - round.sent_at > lateness_.window(now)) return UpdateOrigin::Change;
      close_write_locked(parameter, ref, WriteState::Echoed);
      let_go_older_locked(parameter, sequence);
      echoed_locked(sequence, now, false);
      return UpdateOrigin::Echo;
    }
    const bool over_change = write->after_change;
    const Landing matched{sequence, round.sent_at, write->value, false, true};
    round.latest_echo = now - round.sent_at;
    echo_round_locked(round_id, now);
    // The report may have been the user's move to the value on its way: the write may still land.
    if (parameter.landings.size() >= kLandingsPerParameter) parameter.landings.pop_front();
    parameter.landings.push_back(matched);
    return over_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }

  write->state = WriteState::Reported;
  write->reported_at = now;
  if (round.reported == 0) reporting_rounds_.push_back(round_id);
  ++round.reported;
  round.last_report_at = now;
  round.latest_echo = std::max(round.latest_echo, now - round.sent_at);
  // Resolume has most likely read this far: the writers may go on. It only paces.
  echoed_locked(sequence, now, false);
  if (round.open == round.reported + round.excusable) {
    const bool over_change = write->after_change && !trigger;
    echo_round_locked(round_id, now);
    return over_change ? UpdateOrigin::EchoOverChange : UpdateOrigin::Echo;
  }
  undecided_.push_back(UndecidedReport{parameter_id, round_id, ref->index, value, std::nullopt, false, now});
  ++round.pending_reports;
  return UpdateOrigin::Undecided;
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
  // Rounds whose reports stopped coming before they were whole are told first: their writes are awaited
  // again, and this report may be the echo of one of them.
  if (!reporting_rounds_.empty()) expire_locked(now);
  Parameter& parameter = it->second;
  const UpdateOrigin origin = take_report_locked(parameter, parameter_id, value, now);
  parameter.last_value = value;
  parameter.last_report_at = now;
  parameter.reported = true;
  if (excusable_writes_ > 0 && !value.is_null()) {
    // A write whose copy was moved to its value may go unreported only while the copy still holds it.
    for (const WriteRef& ref : parameter.writes) {
      Write* awaited = write_locked(ref);
      if (awaited == nullptr || !awaited->excusable || same_parameter_value(awaited->value, value)) continue;
      awaited->excusable = false;
      --round_locked(ref.round)->excusable;
      --excusable_writes_;
    }
  }
  if (origin != UpdateOrigin::Change) return origin;
  mark_changed_locked(parameter, value, now);
  if (!value.is_null()) {
    // The user's newer move goes on its way now: an older report of this copy told later must not follow it.
    for (UndecidedReport& report : undecided_) {
      if (report.parameter_id == parameter_id) report.superseded = true;
    }
  }
  return UpdateOrigin::Change;
}

// --- Settling ----------------------------------------------------------------------------------------

bool EchoLedger::claim_settling(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session != session_ || settling_claimed_) return false;
  settling_claimed_ = true;
  return true;
}

std::optional<EchoLedger::Clock::time_point> EchoLedger::next_settle(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  if (session != session_) return std::nullopt;
  if (undecided_.empty()) {
    settling_claimed_ = false;
    return std::nullopt;
  }
  const UndecidedReport& oldest = undecided_.front();
  const RoundState* round = round_locked(oldest.round);
  if (oldest.told || round == nullptr) return Clock::now();
  // Just past the spread: a report that comes exactly then still joins the round.
  return round->last_report_at + kReportSpread + std::chrono::milliseconds(1);
}

std::vector<SettledReport> EchoLedger::settle_due(std::uint64_t session, Clock::time_point now) {
  std::vector<SettledReport> told;
  std::lock_guard lock(mutex_);
  if (session != session_) return told;
  expire_locked(now);
  while (!undecided_.empty() && undecided_.front().told) {
    UndecidedReport& report = undecided_.front();
    told.push_back(
        SettledReport{report.parameter_id, std::move(report.value), *report.told, report.superseded, report.at});
    if (RoundState* round = round_locked(report.round)) {
      --round->pending_reports;
      release_round_locked(report.round);
    }
    undecided_.pop_front();
  }
  return told;
}

// --- Subscriptions and REST --------------------------------------------------------------------------

std::uint64_t EchoLedger::take_answer(std::uint64_t session, std::int64_t parameter_id) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return 0;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  std::deque<Subscription>& subscriptions = it->second.subscriptions;
  if (subscriptions.empty()) return 0;
  const std::uint64_t answered = subscriptions.front().sequence;
  subscriptions.pop_front();
  return answered;
}

bool EchoLedger::wrote_before(std::uint64_t session, std::int64_t parameter_id, const boost::json::value& value,
                              std::uint64_t answered) {
  std::lock_guard lock(mutex_);
  adopt_locked(session);
  if (session < session_) return false;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return false;
  Parameter& parameter = it->second;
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
  if (session != session_) return 0;
  const auto it = parameters_.find(parameter_id);
  if (it == parameters_.end()) return 0;
  const Clock::duration window = lateness_.window(now);
  std::size_t count = 0;
  for (const WriteRef& ref : it->second.writes) {
    const Write* write = write_locked(ref);
    if (write == nullptr) continue;
    if (!write->value.is_null() || now - round_locked(ref.round)->sent_at <= window) ++count;
  }
  return count;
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
  if (!it->second.writes.empty()) return;
  parameters_.erase(it);
}

void EchoLedger::clear() {
  std::lock_guard lock(mutex_);
  parameters_.clear();
  rounds_.clear();
  excusable_writes_ = 0;
  awaited_.clear();
  passes_.clear();
  undecided_.clear();
  reporting_rounds_.clear();
  settling_claimed_ = false;
  echoed_locked(next_sequence_ - 1, Clock::now(), false);
  settled_below_ = next_sequence_;
}

}  // namespace ovrel
