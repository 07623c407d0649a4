/*
 * Drives the whole program against a fake Resolume: the fixture writes a config naming the fake's
 * websocket URL, builds the app state and connects, and each test links a Blur Control on layers
 * 10, 11 and 12. Moving one copy's bypassed flag in the fake must bring a set to each other copy
 * and none back to the moved one, both at first and after the fake restarts with renumbered
 * parameters. When a duplicated effect makes a target ambiguous, the old copy's change must arrive
 * as a resolume-message event and produce no set.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "resolume/connection.h"
#include "services/request_mutation.h"
#include "services/target_service.h"
#include "storage/persistence_files.h"
#include "support/fake_resolume.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;

// Three empty layers with ids 10, 11 and 12, which the tests use as the three targets.
constexpr std::string_view kThreeLayers = R"({"name": {"value": "Show"}, "columns": [], "layergroups": [],
  "video": {"effects": []},
  "layers": [{"id": 10, "video": {"effects": []}, "clips": []},
             {"id": 11, "video": {"effects": []}, "clips": []},
             {"id": 12, "video": {"effects": []}, "clips": []}]})";

class PropagationEndToEnd : public test::RuntimeFixture {
 protected:
  // Declared first, so it is built before the fake and the app and destroyed after them.
  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  AppHandle app_{sink_, nullptr};
  std::shared_ptr<AppState> state_;

  void SetUp() override {
    fake_.start();
    ASSERT_TRUE(fake_.set_composition(kThreeLayers));
    ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
    AppConfig config;
    config.resolume_url = fake_.ws_url();
    ASSERT_TRUE(persistence::blocking::write_config(config).ok());
    // The config naming the fake's URL is written first; auto_connect then runs and the fixture
    // waits for one websocket client before any test starts.
    state_ = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
    run(auto_connect(state_));
    ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  }

  void TearDown() override {
    if (state_) run(shutdown_app_state(state_));
  }

  std::vector<Control> controls() {
    return run([](std::shared_ptr<ServiceContext> ctx) -> boost::asio::awaitable<std::vector<Control>> {
      auto list = co_await ctx->controls->read();
      co_return *list;
    }(state_->services));
  }

  // Looks only at the first Control and needs exactly three targets. An empty list gives false,
  // and so does any target without Linked status or an effect instance id.
  bool all_linked() {
    auto list = controls();
    if (list.empty() || list[0].targets.size() != 3) return false;
    for (const auto& t : list[0].targets) {
      if (t.status != ControlTargetStatus::Linked || !t.effect_instance_id) return false;
    }
    return true;
  }

  // The id of the copy's "bypassed" parameter as the fake holds it now.
  std::int64_t bypassed_id(std::int64_t effect_id) {
    auto effect = fake_.find_object(effect_id);
    EXPECT_TRUE(effect.has_value());
    return effect->as_object().at("bypassed").as_object().at("id").as_int64();
  }

  // Propagation writes nothing while a composition broadcast is received or applied (Resolume pushes one
  // on every connect), so the move waits for a quiet moment.
  void wait_for_quiet_broadcasts() {
    // Returns once the monitor has stayed idle for more than 300 ms in a row, polling every 10 ms.
    // After 20 s it simply returns, and the test does not fail here.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
      if (state_->connection.broadcast_monitor->is_busy()) quiet_since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - quiet_since > 300ms) return;
      std::this_thread::sleep_for(10ms);
    }
  }

  // A Blur Control on layers 10, 11 and 12, every copy linked.
  void link_three_copies() {
    mutation::CreateControl create{std::nullopt, "Blur", "effect:///video/Blur", {}};
    auto made = run(request_mutation(state_->services->mutation_tx, std::move(create)));
    ASSERT_TRUE(made.ok());
    const std::string id = made->control.id;
    for (std::int64_t layer : {10, 11, 12}) {
      auto added = run(add_target(state_->services, id, ControlTargetInput{ControlTargetKind::Layer, layer}));
      ASSERT_TRUE(added.ok()) << added.error().display();
    }
    // Polls every 20 ms for up to 10 s, then asserts so that a timeout fails the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!all_linked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(all_linked());
  }

  // Moves the first copy's bypassed flag and expects the two others to follow.
  void expect_copies_follow(bool value) {
    wait_for_quiet_broadcasts();
    const auto targets = controls()[0].targets;
    // Clearing the fake's records first means the waits below only see messages sent after this
    // change.
    fake_.clear_records();
    ASSERT_TRUE(fake_.change_parameter(bypassed_id(*targets[0].effect_instance_id), value));
    for (int i = 1; i < 3; ++i) {
      const std::string path = "/parameter/by-id/" + std::to_string(bypassed_id(*targets[i].effect_instance_id));
      EXPECT_TRUE(fake_.wait_for_message(testing::action_message("set", path)).has_value()) << path;
    }
    const std::string source = "/parameter/by-id/" + std::to_string(bypassed_id(*targets[0].effect_instance_id));
    // The source copy gets a 200 ms window, and any set to its own parameter fails the test.
    EXPECT_FALSE(fake_.wait_for_message(testing::action_message("set", source), 200ms).has_value());
  }
};

TEST_F(PropagationEndToEnd, CopiesFollowAndFollowAgainAfterAResolumeRestart) {
  link_three_copies();
  expect_copies_follow(true);

  // Resolume restarts: same objects, new parameter ids; the program reconnects and re-links.
  const std::uint16_t port = fake_.port();
  fake_.stop();
  boost::json::value composition = fake_.composition();
  // The restarted fake serves the same objects with new parameter ids, so every bypassed_id lookup
  // after this reads the new numbering.
  testing::renumber_parameters(composition, 1000000);
  fake_.set_composition(composition);
  // The same port is reused so the URL in the program's config still reaches the fake.
  ASSERT_EQ(fake_.start(port), port);
  ASSERT_TRUE(fake_.wait_for_ws_clients(1, 20s));
  // The composition GET and then a subscribe to the third copy's new bypassed path show that
  // re-linking reached the last target before the next move.
  ASSERT_TRUE(fake_.wait_for_request(
      [&](const testing::RecordedRequest& r) {
        return r.method == "GET" && r.target == "/api/v1/composition";
      },
      20s).has_value());
  const std::string probe = "/parameter/by-id/" + std::to_string(bypassed_id(*controls()[0].targets[2].effect_instance_id));
  ASSERT_TRUE(fake_.wait_for_message(testing::action_message("subscribe", probe), 20s).has_value());
  expect_copies_follow(false);
}

// A second stamped copy on one layer makes that target ambiguous: its routes go, so a change of its old
// copy is not copied anywhere and reaches the pages as it came.
TEST_F(PropagationEndToEnd, ChangesOfAnAmbiguousCopyGoToThePagesInstead) {
  link_three_copies();
  wait_for_quiet_broadcasts();
  // The old copy's parameter id is taken before the twin appears.
  const std::int64_t first_effect = *controls()[0].targets[0].effect_instance_id;
  const std::int64_t old_bypassed = bypassed_id(first_effect);

  // Copies the last effect on layer 10 and shifts its id by 1000000 so the twin's ids differ from
  // the original's.
  fake_.modify_composition([&](boost::json::value& composition) {
    auto& effects = composition.at("layers").at(0).at("video").at("effects").as_array();
    boost::json::value twin = effects.back();
    testing::renumber_parameters(twin, 1000000);
    twin.as_object()["id"] = twin.at("id").as_int64() + 1000000;
    effects.push_back(std::move(twin));
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (controls()[0].targets[0].status != ControlTargetStatus::EffectAmbiguous &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(controls()[0].targets[0].status, ControlTargetStatus::EffectAmbiguous);
  wait_for_quiet_broadcasts();

  fake_.clear_records();
  // Emptying the sink leaves only events raised by the change below.
  sink_->take();
  ASSERT_TRUE(fake_.change_parameter(old_bypassed, true));
  const std::string path = "/parameter/by-id/" + std::to_string(old_bypassed);
  bool forwarded = false;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!forwarded && std::chrono::steady_clock::now() < until) {
    for (const auto& event : sink_->events()) {
      // Any resolume-message event whose payload contains the old copy's path counts as forwarded.
      forwarded = forwarded || (event.name == "resolume-message" && event.payload.find(path) != std::string::npos);
    }
    if (!forwarded) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(forwarded);
  // A set message matched by action_message("set") with no path, seen in the next 200 ms, fails
  // the test.
  EXPECT_FALSE(fake_.wait_for_message(testing::action_message("set"), 200ms).has_value());
}

}  // namespace
}  // namespace ovrel
