/*
 * Builds and drives a test session: two Controls, Blur and Stutter, linked to the first three
 * layers, plus further Blur and Stutter Controls on any number of copies, made on first request
 * and cached by copy count. `SetUp` must run first; `new_session` then switches the fake
 * Resolume's behaviour and forces a reconnect. Tests then act, wait with `quiet`, and judge the
 * outcome from the writes the program sent, counted by parameter id and action. When a check
 * fails, `recent_traffic` renders the newest messages and labels each with the parameter copy it
 * touches.
 */
#include "support/propagation_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "services/service_context.h"

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Answers vary outermost and unchanged-set echoes innermost, giving eight modes; the four InOrder
// modes come first.
std::vector<ResolumeMode> every_resolume_mode() {
  std::vector<ResolumeMode> modes;
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const bool echo_triggers : {false, true}) {
      for (const bool echo_unchanged : {false, true}) modes.push_back({answers, echo_triggers, echo_unchanged});
    }
  }
  return modes;
}

// Four modes, with unchanged sets never echoed.
std::vector<ResolumeMode> answer_and_trigger_modes() {
  std::vector<ResolumeMode> modes;
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const bool echo_triggers : {false, true}) modes.push_back({answers, echo_triggers, false});
  }
  return modes;
}

std::string describe(const ResolumeMode& mode) {
  return std::string(mode.answers == Answers::InOrder ? "answered in turn" : "answered first") +
         (mode.echo_triggers ? ", triggers reported back" : ", triggers not reported back") +
         (mode.echo_unchanged ? ", unchanged sets echoed" : "");
}

std::string name_of(const ResolumeMode& mode) {
  return std::string(mode.answers == Answers::InOrder ? "InOrder" : "AnswersFirst") +
         (mode.echo_triggers ? "_TriggersEchoed" : "_TriggersSilent") + (mode.echo_unchanged ? "_UnchangedEchoed" : "");
}

void PropagationSession::SetUp() {
  connect();
  // A failing ASSERT returns from SetUp at once, so the slice below never reads past fewer than
  // three layers.
  ASSERT_GE(layers_.size(), 3u);
  const std::vector<std::int64_t> three(layers_.begin(), layers_.begin() + 3);
  blur_ = create_control("Blur");
  ASSERT_TRUE(link(blur_, three));
  stutter_ = create_control("Stutter", "effect:///video/Stutter");
  ASSERT_TRUE(link(stutter_, three));
  // Parameter ids are read after linking, one per linked copy, in layer order.
  radius_ = parameters(blur_, "Radius");
  bypassed_ = parameters(blur_, "bypassed");
  quality_ = parameters(blur_, "Quality");
  retrigger_ = parameters(stutter_, "Retrigger");
  settle();
}

void PropagationSession::new_session(const ResolumeMode& mode, std::chrono::milliseconds apply_delay,
                                     std::chrono::microseconds apply_cost) {
  mode_ = mode;
  // The fake's behaviour is set before the clients are dropped, so the reconnected session sees
  // the new mode from its first message.
  fake_.set_subscription_answers(mode.answers);
  fake_.set_echo_triggers(mode.echo_triggers);
  fake_.set_echo_unchanged(mode.echo_unchanged);
  fake_.set_apply_delay(apply_delay);
  fake_.set_apply_cost(apply_cost);
  const std::size_t sessions = fake_.ws_connections_accepted();
  fake_.drop_clients();
  // The accepted count rising by one shows that the program has reconnected by itself.
  ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
  settle();
  ASSERT_TRUE(fake_.wait_for_no_pending_client_work(60s));
  settle();
  // Records are cleared only after the reconnect's own traffic has settled, so later counts see
  // just the test's actions.
  fake_.clear_records();
}

// Any new message or pending client work restarts the quiet window, which is polled every 10 ms.
// For example, with quiet at 200 ms and a message at 150 ms, this returns true no earlier than
// about 350 ms. It returns false once `limit` passes without a full window.
bool PropagationSession::quiet(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto quiet_since = std::chrono::steady_clock::now();
  std::size_t seen = fake_.message_count();
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t now = fake_.message_count();
    if (now != seen || fake_.pending_client_work() > 0) quiet_since = std::chrono::steady_clock::now();
    seen = now;
    if (std::chrono::steady_clock::now() - quiet_since > quiet) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string PropagationSession::recent_traffic(std::size_t count) {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<testing::RecordedMessage> messages = fake_.messages();
  std::string text = fmt::format("unapplied: {}; the newest of {} messages:", fake_.pending_client_work(), messages.size());
  std::vector<std::pair<const std::vector<std::int64_t>*, std::string>> lists = {
      {&radius_, "radius"}, {&bypassed_, "bypassed"}, {&quality_, "quality"}, {&retrigger_, "retrigger"}};
  for (const auto& [copies, ids] : more_triggers_) lists.push_back({&ids, fmt::format("retrigger of {}", copies)});
  for (const auto& [copies, ids] : more_blurs_) {
    lists.push_back({&ids.radius, fmt::format("radius of {}", copies)});
    lists.push_back({&ids.bypassed, fmt::format("bypassed of {}", copies)});
  }
  // Labels a message by the first listed parameter whose id appears in it, giving its list name
  // and copy index, or "-" when none does.
  auto name = [&lists](const std::string& data) {
    for (const auto& [ids, what] : lists) {
      for (std::size_t copy = 0; copy < ids->size(); ++copy) {
        const std::string id = "by-id/" + std::to_string((*ids)[copy]);
        const std::size_t at = data.find(id);
        const std::size_t end = at + id.size();
        // The digit check keeps "by-id/12" from matching inside "by-id/123".
        if (at != std::string::npos && (end == data.size() || !std::isdigit(static_cast<unsigned char>(data[end])))) {
          return fmt::format("{} {}", what, copy);
        }
      }
    }
    return std::string("-");
  };
  // Shows the last `count` messages, oldest first, each with how long ago it arrived and its first
  // 160 characters.
  for (std::size_t k = messages.size() > count ? messages.size() - count : 0; k < messages.size(); ++k) {
    std::string data = messages[k].data;
    const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - messages[k].received_at);
    text += fmt::format("\n  -{} ms [{}] {}", ago.count(), name(data), data.substr(0, 160));
  }
  return text;
}

std::size_t PropagationSession::writes_to(std::int64_t param, std::string_view action) {
  std::size_t count = 0;
  // Each matching write adds one, since the bool converts to 0 or 1.
  for (const SentWrite& w : sent_writes()) count += w.param == param && w.action == action;
  return count;
}

std::vector<double> PropagationSession::sets_to(std::int64_t param) {
  std::vector<double> values;
  for (const SentWrite& w : sent_writes()) {
    if (w.param == param && w.action == "set" && w.value.is_number()) values.push_back(w.value.to_number<double>());
  }
  return values;
}

bool PropagationSession::same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) return same(a.to_number<double>(), b.to_number<double>());
  return a == b;
}

bool PropagationSession::same(double a, double b) {
  // The fake reads the program's numbers with Boost.JSON, which may land a digit's last bit off.
  return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(a));
}

bool PropagationSession::all_hold(const std::vector<std::int64_t>& ids, const bj::value& value) {
  for (std::int64_t id : ids) {
    if (!same(value_of(id), value)) return false;
  }
  return true;
}

std::string PropagationSession::values_of(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out += " / ";
    out += bj::serialize(value_of(id));
  }
  return out;
}

void PropagationSession::prompt_move() {
  // Steps by 0.0137 and wraps by 0.9 once past 0.95, so values stay between 0.05 and 0.95. For
  // example, 0.9494 becomes 0.9631, which wraps to 0.0631.
  fresh_ += 0.0137;
  if (fresh_ > 0.95) fresh_ -= 0.9;
  const double value = fresh_;
  // The change comes from Resolume's side on copy 0; the program must then carry it to every other
  // radius copy.
  ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
  ASSERT_TRUE(wait_until([&] { return all_hold(radius_, value); }, 30s)) << values_of(radius_);
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
}

std::vector<std::size_t> PropagationSession::fires() { return fires(retrigger_); }

bool PropagationSession::unburdened(std::int64_t param) {
  // True when the echo ledger awaits no echo for this parameter in the current generation.
  return state_->services->subscriptions->echoes->awaiting(state_->services->current_gen(), param) == 0;
}

void PropagationSession::expect_fires_for_taps(const std::vector<std::size_t>& fired, const std::vector<std::size_t>& owed,
                                               std::optional<std::size_t> first_unburdened, const std::string& traffic,
                                               bool unburdened) {
  // Exact counts are demanded only when triggers are reported back and nothing is awaited.
  // Otherwise each copy may fire less than owed but never more.
  if (mode_.echo_triggers && unburdened) {
    EXPECT_EQ(fired, owed) << "the program's triggers to each copy against what the user's taps owe it\n" << traffic;
    return;
  }
  for (std::size_t i = 0; i < fired.size(); ++i) {
    EXPECT_LE(fired[i], owed[i]) << "copy " << i << " fired more often than the taps owe it\n" << traffic;
    // The copy given as `first_unburdened` is exempt from the at-least-once check; every other
    // copy must have fired.
    if (first_unburdened && i != *first_unburdened) {
      EXPECT_GE(fired[i], 1u) << "copy " << i << ": the first tap never reached it\n" << traffic;
    }
  }
}

std::vector<std::size_t> PropagationSession::fires(const std::vector<std::int64_t>& ids) {
  std::vector<std::size_t> out;
  // The counts follow the order of `ids`, so index i is copy i.
  for (std::int64_t id : ids) out.push_back(writes_to(id, "trigger"));
  return out;
}

std::string PropagationSession::control_on(std::size_t copies, const std::string& name, const std::string& effect_uri) {
  EXPECT_LE(copies, layers_.size()) << "the fixture's layers";
  const std::string control = create_control(name, effect_uri);
  // With fewer layers than asked, the EXPECT records a failure and the Control is linked to every
  // layer there is.
  const std::vector<std::int64_t> layers(layers_.begin(), layers_.begin() + static_cast<std::ptrdiff_t>(std::min(copies, layers_.size())));
  EXPECT_TRUE(link(control, layers));
  return control;
}

void PropagationSession::settle_links() {
  settle();
  EXPECT_TRUE(fake_.wait_for_no_pending_client_work(60s));
}

const std::vector<std::int64_t>& PropagationSession::triggers_on(std::size_t copies) {
  std::vector<std::int64_t>& ids = more_triggers_[copies];
  // A non-empty entry means this copy count's Control already exists; an empty one is filled
  // below.
  if (!ids.empty()) return ids;
  const std::string control = control_on(copies, "Stutter", "effect:///video/Stutter");
  more_trigger_controls_[copies] = control;
  ids = parameters(control, "Retrigger");
  settle_links();
  return ids;
}

const std::vector<std::int64_t>& PropagationSession::renew_triggers_on(std::size_t copies) {
  if (const auto old = more_trigger_controls_.find(copies); old != more_trigger_controls_.end()) {
    const Result<void> deleted = ask(mutation::DeleteControl{old->second, {}});
    EXPECT_TRUE(deleted.ok()) << deleted.error().display();
    more_trigger_controls_.erase(old);
    settle_links();
  }
  // The cache entry is erased even when no Control was recorded, so `triggers_on` always builds a
  // new one here.
  more_triggers_.erase(copies);
  return triggers_on(copies);
}

const PropagationSession::BlurCopies& PropagationSession::blur_on(std::size_t copies) {
  BlurCopies& ids = more_blurs_[copies];
  // Radius ids double as the marker of an already-made Control for this copy count.
  if (!ids.radius.empty()) return ids;
  const std::string control = control_on(copies, "Blur");
  ids.radius = parameters(control, "Radius");
  ids.bypassed = parameters(control, "bypassed");
  settle_links();
  return ids;
}

// Switches share blur_on's Control, so the switches and radii of one copy count belong to the same
// Blur.
const std::vector<std::int64_t>& PropagationSession::switches_on(std::size_t copies) { return blur_on(copies).bypassed; }

}  // namespace ovrel::test
