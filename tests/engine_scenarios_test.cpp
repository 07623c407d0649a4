// The engine against a fake Resolume that behaves as documented: each scenario is a way a user met the
// engine out of step with Resolume (an effect of theirs deleted, a storm of sets, copies left apart).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/broadcast_monitor.h"
#include "resolume/stamp.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "services/target_service.h"
#include "support/live_app_fixture.h"
#include "support/log_capture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::request_to;
using testing::request_under;

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class EngineScenario : public test::LiveAppFixture {
 protected:
  void SetUp() override { connect(); }

  // Every copy's parameter holds this value.
  bool copies_hold(const std::string& control_id, std::string_view path, const bj::value& value) {
    for (std::int64_t effect : copies(control_id)) {
      if (value_of(parameter_id(effect, path)) != value) return false;
    }
    return true;
  }
};

// The user puts an effect in front of Ovrel's copy and deletes the Control before the push that shows it
// has reached Ovrel, or just as it does.
TEST_F(EngineScenario, DeleteRightAfterTheUsersAddKeepsTheUsersEffect) {
  for (const auto delay : {0ms, 50ms, 100ms}) {
    SCOPED_TRACE(fmt::format("{} ms after the user's add", delay.count()));
    const std::string id = create_control("Blur");
    ASSERT_TRUE(link(id, {10, 11}));
    settle();
    const std::vector<std::int64_t> ours = copies(id);
    const std::vector<std::int64_t> before = layer_effects(10);
    const auto at = std::find(before.begin(), before.end(), ours[0]) - before.begin();
    const auto users = fake_.user_add_effect(layer_path(10), "Mirror", static_cast<std::size_t>(at));
    ASSERT_TRUE(users);
    std::this_thread::sleep_for(delay);

    Result<void> deleted = ask(mutation::DeleteControl{id, {}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_TRUE(contains(layer_effects(10), *users));
    EXPECT_FALSE(contains(layer_effects(10), ours[0]));
    EXPECT_FALSE(contains(layer_effects(11), ours[1]));
    settle();
  }
}

TEST_F(EngineScenario, APushWithNobodyTouchingAnythingSendsNothing) {
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11, 12}));
  settle();
  fake_.clear_records();
  const std::size_t synced = events_named("ovrel:sync-finished");
  for (int push = 0; push < 3; ++push) {
    fake_.push_composition();
    ASSERT_TRUE(wait_until([&] { return events_named("ovrel:sync-finished") > synced + push; }));
  }
  settle();
  EXPECT_EQ(messages_with_action("set"), 0u);
  EXPECT_EQ(messages_with_action("subscribe"), 0u);
}

// While the link is down the user moves one copy; after the reconnect every copy takes that value, whichever
// copy it was and in whatever order Resolume answers the new subscriptions.
TEST_F(EngineScenario, ACopyMovedWhileTheLinkWasDownWinsAfterTheReconnect) {
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11, 12}));
  const std::vector<std::int64_t> ours = copies(id);
  const double values[] = {0.8, 0.3, 0.65};
  for (std::size_t moved = 0; moved < ours.size(); ++moved) {
    SCOPED_TRACE(fmt::format("copy {} moved", moved));
    settle();
    const std::size_t accepted = fake_.ws_connections_accepted();
    // New sessions wait unanswered until the user has moved the copy.
    fake_.stall_ws_handshake(true);
    fake_.drop_clients();
    ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[moved], "Radius"), values[moved]));
    fake_.stall_ws_handshake(false);
    ASSERT_TRUE(wait_until([&] { return fake_.ws_connections_accepted() > accepted; }, 30s));
    EXPECT_TRUE(wait_until([&] { return copies_hold(id, "Radius", values[moved]); }));
  }
}

TEST_F(EngineScenario, ACopyThatMaterialisesLateIsFollowed) {
  fake_.use_documented_timing(100ms, 200ms);
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11, 12}));
  settle();
  const std::vector<std::int64_t> ours = copies(id);
  ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[2], "bypassed"), true));
  EXPECT_TRUE(wait_until([&] { return copies_hold(id, "bypassed", true); }));
}

// A copy whose parameter ids Ovrel does not know yet (its effect has not materialised) holds nobody back,
// and gets the value once they are known.
TEST_F(EngineScenario, ACopyNotResolvableYetGetsTheValueOnceItsIdsAreKnown) {
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11}));
  settle();
  fake_.use_documented_timing(100ms, 300ms);
  ASSERT_TRUE(add_layer(id, 12).ok());
  const std::vector<std::int64_t> ours = copies(id);
  ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[0], "Radius"), 0.9));
  EXPECT_TRUE(wait_until([&] { return value_of(parameter_id(ours[1], "Radius")) == 0.9; }));
  EXPECT_TRUE(wait_until([&] { return copies_hold(id, "Radius", 0.9); }));
}

// A copy already on the value Ovrel writes sends no echo; the user then toggles it off and on again
// within two seconds, and both presses are followed. The same whether or not Resolume echoes such a write.
// The program's set to a copy that held its value already went unreported: the user's first press of that
// copy is followed; the second, back to that value, may as well be the unreported set landing late over the
// first press (nothing tells them apart), and the copies end together on one of the two.
TEST_F(EngineScenario, AToggleOnACopyWhoseSetWasNotEchoedEndsWithEveryCopyTogether) {
  for (const bool echo_unchanged : {false, true}) {
    SCOPED_TRACE(echo_unchanged ? "unchanged sets echoed" : "unchanged sets not echoed");
    fake_.set_echo_unchanged(echo_unchanged);
    const std::string id = create_control("Blur");
    ASSERT_TRUE(link(id, {10, 11, 12}));
    settle();
    const std::vector<std::int64_t> ours = copies(id);
    const std::int64_t third = parameter_id(ours[2], "bypassed");
    fake_.modify_composition([&](bj::value& c) { test::set_parameter_value(c, third, true); }, false);

    ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[0], "bypassed"), true));
    ASSERT_TRUE(wait_until([&] { return copies_hold(id, "bypassed", true); }));
    // Resolume has read the write that changes nothing there before the user presses that copy.
    ASSERT_TRUE(fake_.wait_for_message(testing::action_message("set", "/parameter/by-id/" + std::to_string(third))));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(fake_.change_parameter(third, false));
    EXPECT_TRUE(wait_until([&] { return copies_hold(id, "bypassed", false); })) << "the first press";
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(fake_.change_parameter(third, true));
    EXPECT_TRUE(wait_until([&] { return copies_hold(id, "bypassed", true) || copies_hold(id, "bypassed", false); }))
        << "the copies ended apart";
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(copies_hold(id, "bypassed", true) || copies_hold(id, "bypassed", false)) << "the copies ended apart";
    ASSERT_TRUE(ask(mutation::DeleteControl{id, {}}).ok());
    settle();
  }
}

// The user took Ovrel's copy away; adding the target again while a refresh is queued lets the refresh link
// the target to the new copy before the add is applied.
TEST_F(EngineScenario, ARefreshThatLinksTheNewCopyFirstDoesNotDeleteIt) {
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10}));
  settle();
  ASSERT_TRUE(fake_.user_remove_effect(layer_path(10), copies(id)[0]));
  ASSERT_TRUE(ask(mutation::RefreshComposition{}).ok());
  ASSERT_EQ(control(id)->targets.at(0).status, ControlTargetStatus::EffectMissing);
  settle();
  fake_.clear_records();

  fake_.hold_requests(request_to("GET", "/api/v1/composition"));
  auto refresh = runtime::spawn(runtime_.executor(), [this]() -> boost::asio::awaitable<Result<std::vector<Control>>> {
    auto refreshing = request_mutation(state_->services->mutation_tx, mutation::RefreshComposition{});
    Result<std::vector<Control>> done = co_await std::move(refreshing);
    co_return done;
  });
  ASSERT_TRUE(fake_.wait_for_request(request_to("GET", "/api/v1/composition")));
  auto add = runtime::spawn(runtime_.executor(), [this, id]() -> boost::asio::awaitable<Result<Control>> {
    auto adding = add_target(state_->services, id, ControlTargetInput{ControlTargetKind::Layer, 10});
    Result<Control> done = co_await std::move(adding);
    co_return done;
  });
  ASSERT_TRUE(fake_.wait_for_request(request_under("POST", "/api/v1/composition/effects/by-id/")));
  fake_.release_held();
  auto refreshed = run(refresh.join());
  auto added = run(add.join());
  ASSERT_TRUE(refreshed.ok() && refreshed->ok());
  ASSERT_TRUE(added.ok() && added->ok()) << (added.ok() ? added->error().display() : added.error().display());

  ASSERT_TRUE(wait_until([&] { return control(id)->targets.at(0).status == ControlTargetStatus::Linked; }));
  const auto linked = control(id)->targets;
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(layer_effects(10), std::vector<std::int64_t>{*linked[0].effect_instance_id});
  const auto requests = fake_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), request_under("DELETE", "")), 0);
}

// The user deleted one copy by hand: deleting the Control still works, takes the other copies and leaves
// the user's own effects, whether or not the push showing the removal has arrived.
TEST_F(EngineScenario, DeleteAfterTheUserRemovedACopyByHand) {
  for (const bool after_push : {false, true}) {
    SCOPED_TRACE(after_push ? "after the push" : "before the push");
    const std::string id = create_control("Blur");
    ASSERT_TRUE(link(id, {10, 11, 12}));
    std::vector<std::int64_t> users;
    for (std::int64_t layer : {10, 11, 12}) users.push_back(*fake_.user_add_effect(layer_path(layer), "Mirror"));
    settle();
    const std::vector<std::int64_t> ours = copies(id);
    const std::size_t synced = events_named("ovrel:sync-finished");
    ASSERT_TRUE(fake_.user_remove_effect(layer_path(11), ours[1]));
    if (after_push) {
      ASSERT_TRUE(wait_until([&] { return events_named("ovrel:sync-finished") > synced; }));
    }

    Result<void> deleted = ask(mutation::DeleteControl{id, {}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_FALSE(control(id).has_value());
    const std::int64_t layers[] = {10, 11, 12};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(contains(layer_effects(layers[i]), users[i])) << layers[i];
      EXPECT_FALSE(contains(layer_effects(layers[i]), ours[i])) << layers[i];
    }
    settle();
  }
}

// A Delete that fails on one copy leaves the Control as it was: its other copies keep following each other,
// and the next Delete finishes the job.
TEST_F(EngineScenario, AFailedDeleteLeavesTheCopiesFollowingEachOther) {
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11, 12}));
  settle();
  const std::vector<std::int64_t> ours = copies(id);
  // Layer 10 is the first layer: its effects by id or by position.
  fake_.fail_next(1, 404, "No effect found at the given offset", [](const testing::RecordedRequest& r) {
    return r.method == "DELETE" && (r.target.starts_with("/api/v1/composition/layers/by-id/10/") ||
                                    r.target.starts_with("/api/v1/composition/layers/1/"));
  });
  ASSERT_FALSE(ask(mutation::DeleteControl{id, {}}).ok());
  ASSERT_TRUE(control(id).has_value());
  settle();

  ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[1], "Radius"), 0.25));
  EXPECT_TRUE(wait_until([&] { return copies_hold(id, "Radius", 0.25); }));

  ASSERT_TRUE(ask(mutation::DeleteControl{id, {}}).ok());
  for (std::int64_t layer : {10, 11, 12}) EXPECT_TRUE(layer_effects(layer).empty()) << layer;
}

// The user moves a copy while a composition broadcast is being applied (held open here until the program has
// held the move back).
TEST_F(EngineScenario, AValueMovedDuringABroadcastReachesEveryCopyAfterwards) {
  testing::LogCapture log("ovrel=debug");
  const std::string id = create_control("Blur");
  ASSERT_TRUE(link(id, {10, 11, 12}));
  settle();
  const std::vector<std::int64_t> ours = copies(id);

  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  auto cache = state_->services->cache;
  auto hold = runtime::spawn(runtime_.executor(), [cache, &holding, &done]() -> boost::asio::awaitable<void> {
    auto guard = co_await cache->composition.write();
    holding = true;
    while (!done) co_await runtime::sleep_for(1ms);
  });
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  fake_.push_composition();
  ASSERT_TRUE(wait_until([&] { return state_->connection.broadcast_monitor->is_processing(); }));
  ASSERT_TRUE(fake_.change_parameter(parameter_id(ours[2], "Radius"), 0.125));
  ASSERT_TRUE(wait_until([&] { return log.contains("apply_parameter_changes: held during broadcast busy window"); }))
      << "the move was not held back";
  done = true;
  (void)run(hold.join());
  EXPECT_TRUE(wait_until([&] { return copies_hold(id, "Radius", 0.125); }));
}

// The Control goes while its copy is being added: nothing is left behind in Resolume.
TEST_F(EngineScenario, AnAddThatLosesItsControlLeavesNoEffect) {
  enum class Loss { Deleted, ProjectSwitched };
  for (const Loss loss : {Loss::Deleted, Loss::ProjectSwitched}) {
    SCOPED_TRACE(loss == Loss::Deleted ? "Control deleted" : "project switched");
    const std::string id = create_control("Blur");
    fake_.hold_requests(request_under("POST", "/api/v1/composition/effects/by-id/"));
    auto add = runtime::spawn(runtime_.executor(), [this, id]() -> boost::asio::awaitable<Result<Control>> {
      auto adding = add_target(state_->services, id, ControlTargetInput{ControlTargetKind::Layer, 10});
      Result<Control> done = co_await std::move(adding);
      co_return done;
    });
    ASSERT_TRUE(fake_.wait_for_request(request_under("POST", "/api/v1/composition/effects/by-id/")));
    if (loss == Loss::Deleted) {
      ASSERT_TRUE(ask(mutation::DeleteControl{id, {}}).ok());
    } else {
      mutation::ReplaceProject other;
      other.project_name = "Other";
      ASSERT_TRUE(ask(std::move(other)).ok());
    }
    fake_.release_held();
    auto added = run(add.join());
    ASSERT_TRUE(added.ok());
    ASSERT_FALSE(added->ok());
    EXPECT_EQ(added->error().display(), "Not found: Control not found: " + id);
    EXPECT_TRUE(layer_effects(10).empty());
    settle();
  }
}

TEST_F(EngineScenario, ARefusedStampFailsTheAddAndLeavesNoEffect) {
  const std::string id = create_control("Blur");
  fake_.fail_always(request_under("POST", "/api/v1/composition/effects/by-id/"), 412, "the composition is locked");
  Result<Control> added = add_layer(id, 10);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().display(), "Resolume API 412: the composition is locked");
  EXPECT_TRUE(layer_effects(10).empty());
  EXPECT_TRUE(control(id)->targets.empty());
}

// A target saved while its add was pending is settled by the next refresh: linked when its stamp is found,
// missing when not.
TEST_F(EngineScenario, APendingTargetLoadedFromAProjectIsSettled) {
  for (const bool copy_there : {true, false}) {
    SCOPED_TRACE(copy_there ? "copy there" : "copy gone");
    Control saved;
    saved.id = copy_there ? "5e7f0c1a-2b3c-4d5e-8f60-718293a4b5c6" : "6a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
    saved.name = "Blur";
    saved.effect_uri = "effect:///video/Blur";
    const auto effect = fake_.user_add_effect(layer_path(10), "Blur");
    ASSERT_TRUE(effect);
    if (copy_there) {
      const std::string stamp = format_stamp("Blur", saved.id);
      fake_.modify_composition([&](bj::value& c) {
        for (auto& layer : c.at("layers").as_array()) {
          for (auto& e : layer.at("video").at("effects").as_array()) {
            if (e.at("id") == *effect) e.as_object()["display_name"] = stamp;
          }
        }
      });
    } else {
      ASSERT_TRUE(fake_.user_remove_effect(layer_path(10), *effect));
    }
    ControlTarget pending;
    pending.kind = ControlTargetKind::Layer;
    pending.resolume_id = 10;
    pending.effect_instance_id = *effect;
    pending.status = ControlTargetStatus::PendingAdd;
    saved.targets = {pending};
    mutation::ReplaceProject load;
    load.project_name = copy_there ? "Saved" : "Saved too";
    load.controls = {saved};
    ASSERT_TRUE(ask(std::move(load)).ok());
    const ControlTarget after = control(saved.id)->targets.at(0);
    if (copy_there) {
      EXPECT_EQ(after.status, ControlTargetStatus::Linked);
      EXPECT_EQ(after.effect_instance_id, *effect);
    } else {
      EXPECT_EQ(after.status, ControlTargetStatus::EffectMissing);
      EXPECT_EQ(after.effect_instance_id, std::nullopt);
    }
    settle();
  }
}

}  // namespace
}  // namespace ovrel
