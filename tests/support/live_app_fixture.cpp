/*
 * Runs the whole app against a fake Resolume for tests. The constructor starts the fake, gives it
 * a composition of empty layers and documented timing, writes a config pointing at the fake's
 * websocket, and builds the app state; connect then auto-connects and settles. Controls are read
 * through the app's services, while parameter ids and values are read straight from the fake's
 * JSON, so a test can compare what the app believes with what the fake holds. sent_writes rebuilds
 * the app's sets and triggers from the fake's recorded messages, and settle and wait_until poll
 * with sleeps.
 */
#include "support/live_app_fixture.h"

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/shutdown.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/connection.h"
#include "services/request_mutation.h"
#include "services/target_service.h"
#include "storage/persistence_files.h"

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;

LiveAppFixture::LiveAppFixture(std::vector<std::int64_t> layers, AppStateOptions options) {
  fake_.start();
  bj::array list;
  for (std::int64_t id : layers) {
    // Each layer starts with no effects and no clips, so any effect found on it later was added by
    // the app.
    list.push_back(bj::object{{"id", id}, {"video", bj::object{{"effects", bj::array{}}}}, {"clips", bj::array{}}});
  }
  fake_.set_composition(bj::value(bj::object{{"name", bj::object{{"value", "Show"}}},
                                             {"columns", bj::array{}},
                                             {"layergroups", bj::array{}},
                                             {"video", bj::object{{"effects", bj::array{}}}},
                                             {"layers", std::move(list)}}));
  // The fake is set up fully before the config is written and the app state is built.
  fake_.use_documented_timing();
  EXPECT_TRUE(persistence::blocking::ensure_data_folders().ok());
  AppConfig config;
  config.resolume_url = fake_.ws_url();
  EXPECT_TRUE(persistence::blocking::write_config(config).ok());
  state_ = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor(), std::move(options)));
  // Retry pauses are cut to 1% of their normal length so that retries do not stretch test runs.
  state_->services->retry_pause_scale = 0.01;
}

LiveAppFixture::~LiveAppFixture() {
  // Shutdown runs only when the app state was built.
  if (state_) run(shutdown_app_state(state_));
}

void LiveAppFixture::connect() {
  run(auto_connect(state_));
  // On failure, ASSERT_TRUE returns from connect at once, so settle is skipped.
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  settle();
}

std::vector<Control> LiveAppFixture::controls() {
  // The coroutine takes the service context by value and returns a copy of the list it reads.
  return run([](std::shared_ptr<ServiceContext> ctx) -> boost::asio::awaitable<std::vector<Control>> {
    auto list = co_await ctx->controls->read();
    co_return *list;
  }(state_->services));
}

std::optional<Control> LiveAppFixture::control(const std::string& id) {
  for (Control& c : controls()) {
    // Returns the first Control with a matching id, or nullopt when none matches.
    if (c.id == id) return std::move(c);
  }
  return std::nullopt;
}

std::string LiveAppFixture::create_control(const std::string& name, const std::string& effect_uri) {
  auto made = ask(mutation::CreateControl{std::nullopt, name, effect_uri, {}});
  EXPECT_TRUE(made.ok());
  // A failed create gives an empty id, and the failure is recorded as a non-fatal expectation.
  return made.ok() ? made->control.id : std::string();
}

Result<Control> LiveAppFixture::add_layer(const std::string& control_id, std::int64_t layer) {
  return run(add_target(state_->services, control_id, ControlTargetInput{ControlTargetKind::Layer, layer}));
}

bool LiveAppFixture::link(const std::string& control_id, const std::vector<std::int64_t>& layers) {
  for (std::int64_t layer : layers) {
    auto added = add_layer(control_id, layer);
    EXPECT_TRUE(added.ok()) << added.error().display();
    // Stops at the first layer that fails, without adding the remaining ones.
    if (!added.ok()) return false;
  }
  // Waits up to the default 10 s until there are at least as many targets as requested and every
  // target, including any extra ones, is Linked with an effect instance id.
  return wait_until([&] {
    const auto c = control(control_id);
    if (!c || c->targets.size() < layers.size()) return false;
    for (const auto& t : c->targets) {
      if (t.status != ControlTargetStatus::Linked || !t.effect_instance_id) return false;
    }
    return true;
  });
}

std::vector<std::int64_t> LiveAppFixture::copies(const std::string& control_id) {
  std::vector<std::int64_t> ids;
  if (const auto c = control(control_id)) {
    // A target with no effect instance yet gives 0, which keeps each position aligned with target
    // order.
    for (const auto& t : c->targets) ids.push_back(t.effect_instance_id.value_or(0));
  }
  return ids;
}

std::int64_t LiveAppFixture::parameter_id(std::int64_t effect_id, std::string_view path) {
  const auto effect = fake_.find_object(effect_id);
  if (!effect) return 0;
  const bj::object& e = effect->as_object();
  // Only "bypassed" is looked up directly on the effect. Every other path, and "bypassed" when it
  // is absent there, is looked up under "params".
  const bj::value* p = path == "bypassed" ? e.if_contains("bypassed") : nullptr;
  if (!p) {
    const auto* params = e.if_contains("params");
    p = params && params->is_object() ? params->as_object().if_contains(path) : nullptr;
  }
  const auto* id = p && p->is_object() ? p->as_object().if_contains("id") : nullptr;
  // Gives 0 when the effect, the parameter or an integer "id" is missing.
  return id && id->is_int64() ? id->as_int64() : 0;
}

std::vector<std::int64_t> LiveAppFixture::parameters(const std::string& control_id, std::string_view path) {
  std::vector<std::int64_t> ids;
  for (std::int64_t effect : copies(control_id)) ids.push_back(parameter_id(effect, path));
  return ids;
}

std::vector<LiveAppFixture::SentWrite> LiveAppFixture::sent_writes() {
  std::vector<SentWrite> out;
  for (const auto& m : fake_.messages()) {
    if (m.kind != testing::RecordedMessage::Kind::Text) continue;
    boost::system::error_code ec;
    const bj::value v = bj::parse(m.data, ec);
    const bj::object* o = ec ? nullptr : v.if_object();
    // Skips binary messages, unparseable text, non-objects, and objects that lack "action" or
    // "parameter".
    if (!o || !o->contains("action") || !o->contains("parameter")) continue;
    const std::string action(o->at("action").as_string());
    if (action != "set" && action != "trigger") continue;
    const std::string path(o->at("parameter").as_string());
    const bj::value* value = o->if_contains("value");
    // The parameter id is the number after the last '/' of the parameter path, so a path ending in
    // "/42" gives 42. std::stoll throws when that tail is not numeric.
    out.push_back({std::stoll(path.substr(path.rfind('/') + 1)), action, value ? *value : bj::value(), m.received_at});
  }
  return out;
}

bj::value LiveAppFixture::value_of(std::int64_t parameter_id) {
  const auto p = fake_.find_parameter(parameter_id);
  // Null when the fake holds no such parameter.
  return p ? p->at("value") : bj::value();
}

std::string LiveAppFixture::layer_path(std::int64_t layer) {
  return fmt::format("/composition/layers/by-id/{}", layer);
}

std::vector<std::int64_t> LiveAppFixture::layer_effects(std::int64_t layer) {
  std::vector<std::int64_t> ids;
  const auto effects = fake_.effects_of(layer_path(layer));
  if (!effects || !effects->is_array()) return ids;
  for (const auto& e : effects->as_array()) ids.push_back(e.at("id").as_int64());
  return ids;
}

void LiveAppFixture::settle() {
  // Gives up silently after 20 s, even if things are still busy.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto quiet_since = std::chrono::steady_clock::now();
  std::size_t seen = fake_.message_count();
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t now = fake_.message_count();
    // A busy broadcast monitor or any new message restarts the quiet window. The function returns
    // after 400 ms of quiet, polling every 10 ms.
    if (state_->connection.broadcast_monitor->is_busy() || now != seen) quiet_since = std::chrono::steady_clock::now();
    seen = now;
    if (std::chrono::steady_clock::now() - quiet_since > 400ms) return;
    std::this_thread::sleep_for(10ms);
  }
}

bool LiveAppFixture::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is checked before the deadline on each pass, so it returns false only when the
    // deadline has passed and the condition still fails.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t LiveAppFixture::events_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& e : sink_->events()) n += e.name == name ? 1 : 0;
  return n;
}

std::size_t LiveAppFixture::messages_with_action(const std::string& action) {
  const auto match = testing::action_message(action);
  std::size_t n = 0;
  for (const auto& m : fake_.messages()) n += match(m) ? 1 : 0;
  return n;
}

bool set_parameter_value(bj::value& v, std::int64_t parameter_id, const bj::value& value) {
  bool found = false;
  if (auto* o = v.if_object()) {
    const auto* id = o->if_contains("id");
    // A node counts as the parameter only when it has "valuetype" and an integer "id" equal to the
    // one sought. Its children are not searched once it matches.
    if (o->contains("valuetype") && id && id->is_int64() && id->as_int64() == parameter_id) {
      (*o)["value"] = value;
      return true;
    }
    // The recursive call comes before `|| found`, so it always runs. Every copy of the parameter
    // in the tree gets set, not just the first.
    for (auto& entry : *o) found = set_parameter_value(entry.value(), parameter_id, value) || found;
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) found = set_parameter_value(item, parameter_id, value) || found;
  }
  return found;
}

}  // namespace ovrel::test
