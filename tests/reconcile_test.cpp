/*
 * Checks how control targets are reconciled against a Resolume composition, comparing a strict
 * REST refresh (RefreshComposition) with a lenient broadcast (ApplyBroadcast), and how project
 * replacement, grace counters and broadcast-state events behave. The Reconcile fixture starts the
 * state worker, then feeds it mutations through ctx_->mutation_tx or ask. Helpers read and write
 * the shared registries under their async locks. broadcast waits for one more
 * "ovrel:sync-finished" event than it saw before sending. add_route plants a route in both the
 * routes and forward maps, so a test can see whether reconciliation removed it. status_cases
 * lists, for each starting target and composition, the expected outcome of both paths.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "models/resolume_composition.h"
#include "resolume/subscriptions.h"
#include "services/composition_manager.h"
#include "services/request_mutation.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using Status = ControlTargetStatus;
using Kind = ControlTargetKind;

// Only this exact display name is matched to the control; the upper-case variant in status_cases
// is expected not to match.
constexpr std::string_view kStamp = "Blur [Ovrel:a0000001]";  // make_control(..., 1)

// The doubled braces are fmt escapes for literal ones; effect(110) gives {"id": 110, "name":
// "Blur", "display_name": "Blur"}, an effect with no stamp.
std::string effect(std::int64_t id, std::string_view display_name = "Blur") {
  return fmt::format(R"({{"id": {}, "name": "Blur", "display_name": "{}"}})", id, display_name);
}

// Layer 10 with the given effects, layer 11 unchanged, group 20 holding layer 21 with the given effects.
std::string composition(std::string layer10_effects, std::string layer21_effects = "", bool with_layer10 = true) {
  // Passing with_layer10 false leaves layer 10 out altogether, which the "layer deleted" case
  // uses; the trailing comma joins it to layer 11's entry.
  std::string layers;
  if (with_layer10) layers = fmt::format(R"({{"id": 10, "video": {{"effects": [{}]}}}},)", layer10_effects);
  // Layer 11 always holds the unstamped effect 119, and the root and group 20 effect lists are
  // always empty, so only layers 10 and 21 vary between cases.
  return fmt::format(R"({{"video": {{"effects": []}},
    "layers": [{} {{"id": 11, "video": {{"effects": [{}]}}}}],
    "layergroups": [{{"id": 20, "video": {{"effects": []}},
                     "layers": [{{"id": 21, "video": {{"effects": [{}]}}}}]}}]}})",
                     layers, effect(119), layer21_effects);
}

// Only kind, id, effect instance and status are set; every other field keeps its default.
ControlTarget target(Kind kind, std::int64_t id, std::optional<std::int64_t> effect_id, Status status) {
  ControlTarget t;
  t.kind = kind;
  t.resolume_id = id;
  t.effect_instance_id = effect_id;
  t.status = status;
  return t;
}

class Reconcile : public test::ServiceFixture {
 protected:
  // Started in the constructor so every mutation a test sends has a worker to handle it.
  Reconcile() { start_worker(); }

  // Hands the composition over as a broadcast and waits until the worker has finished with it.
  void broadcast(const std::string& json_text, std::optional<std::uint64_t> id = std::nullopt) {
    auto parsed = read_composition(json_text);
    ASSERT_TRUE(parsed.ok());
    // Counting before the send lets the wait below require a new sync-finished event rather than
    // one left over from an earlier broadcast.
    const std::size_t finished = count("ovrel:sync-finished");
    mutation::ApplyBroadcast message;
    message.broadcast_id = id;
    message.composition = std::make_unique<Composition>(std::move(*parsed));
    message.session_gen = ctx_->current_gen();
    // try_send does not wait: a full or closed channel fails the test at once.
    ASSERT_EQ(ctx_->mutation_tx.try_send(StateMutation{std::move(message)}), runtime::SendStatus::Sent);
    ASSERT_TRUE(run(test::eventually([&] { return count("ovrel:sync-finished") > finished; })));
  }

  std::size_t count(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : events_->events()) n += e.name == name ? 1 : 0;
    return n;
  }

  // Parameters rather than captures, so the coroutine frame holds its own copies. The inner scope
  // drops the routes write guard before the forward lock is awaited, so the two are never held
  // together.
  void add_route(const std::string& control_id, std::int64_t effect_id, std::int64_t param_id) {
    run([](std::shared_ptr<SubscriptionRegistry> reg, std::string c, std::int64_t e, std::int64_t p) -> boost::asio::awaitable<void> {
      {
        auto routes = co_await reg->routes->write();
        (*routes)[p] = ParameterRoute{c, "bypassed"};
      }
      auto forward = co_await reg->forward->write();
      (*forward)[ForwardKey{c, e, "bypassed"}] = p;
    }(ctx_->subscriptions, control_id, effect_id, param_id));
  }

  std::size_t route_count() {
    return run([](std::shared_ptr<SubscriptionRegistry> reg) -> boost::asio::awaitable<std::size_t> {
      auto routes = co_await reg->routes->read();
      co_return routes->size();
    }(ctx_->subscriptions));
  }
};

// The strict fields are expected after a REST refresh and the lenient ones after a broadcast of
// the same composition. routes_removed_by_strict tells whether the route planted for
// before.effect_instance_id is gone after the refresh.
struct StatusCase {
  std::string name;
  std::string composition;
  ControlTarget before;
  Status strict_status;
  std::optional<std::int64_t> strict_effect;
  Status lenient_status;
  std::optional<std::int64_t> lenient_effect;
  bool routes_removed_by_strict = false;
  bool add_in_flight = false;  // the target's add is still waiting for its confirmation
};

std::vector<StatusCase> status_cases() {
  const std::string upper = "Blur [Ovrel:A0000001]";
  // For example, "no stamp, linked effect gone": the refresh turns Linked 110 into EffectMissing
  // with no effect and drops the route, while the broadcast keeps Linked 110.
  return {
      {"one stamp", composition(effect(110, kStamp)), target(Kind::Layer, 10, std::nullopt, Status::EffectMissing),
       Status::Linked, 110, Status::Linked, 110},
      // A pending target whose add is not in flight (saved or loaded while pending) is settled by a strict read.
      {"one stamp, pending", composition(effect(110, kStamp)), target(Kind::Layer, 10, std::nullopt, Status::PendingAdd),
       Status::Linked, 110, Status::PendingAdd, 110},
      {"one stamp, pending, add in flight", composition(effect(110, kStamp)),
       target(Kind::Layer, 10, std::nullopt, Status::PendingAdd), Status::PendingAdd, 110, Status::PendingAdd, 110,
       false, true},
      {"two stamps", composition(effect(110, kStamp) + "," + effect(111, kStamp)),
       target(Kind::Layer, 10, 110, Status::Linked), Status::EffectAmbiguous, std::nullopt, Status::EffectAmbiguous,
       std::nullopt, true},
      {"no stamp, linked effect still there", composition(effect(110)), target(Kind::Layer, 10, 110, Status::Linked),
       Status::Linked, 110, Status::Linked, 110},
      {"no stamp, linked effect gone", composition(effect(111)), target(Kind::Layer, 10, 110, Status::Linked),
       Status::EffectMissing, std::nullopt, Status::Linked, 110, true},
      {"no stamp, pending", composition(""), target(Kind::Layer, 10, std::nullopt, Status::PendingAdd),
       Status::EffectMissing, std::nullopt, Status::PendingAdd, std::nullopt},
      {"no stamp, pending, add in flight", composition(""), target(Kind::Layer, 10, std::nullopt, Status::PendingAdd),
       Status::PendingAdd, std::nullopt, Status::PendingAdd, std::nullopt, false, true},
      {"pending, its effect gone", composition(effect(111)), target(Kind::Layer, 10, 110, Status::PendingAdd),
       Status::EffectMissing, std::nullopt, Status::PendingAdd, 110, true},
      {"no stamp, was ambiguous", composition(effect(110)), target(Kind::Layer, 10, std::nullopt, Status::EffectAmbiguous),
       Status::EffectMissing, std::nullopt, Status::EffectMissing, std::nullopt},
      {"layer deleted", composition("", "", false), target(Kind::Layer, 10, 110, Status::Linked),
       Status::TargetMissing, std::nullopt, Status::TargetMissing, 110, true},
      {"layer inside a group", composition("", effect(210, kStamp)), target(Kind::Layer, 21, 210, Status::Linked),
       Status::EffectMissing, std::nullopt, Status::Linked, 210, true},
      {"upper-case stamp", composition(effect(110, upper)), target(Kind::Layer, 10, std::nullopt, Status::EffectMissing),
       Status::EffectMissing, std::nullopt, Status::EffectMissing, std::nullopt},
  };
}

// For each case: reset the controls and pending adds, plant route 777 if the target had an effect,
// refresh from the served composition, then reset the controls and broadcast the same text.
TEST_F(Reconcile, StatusTableStrictAgainstLenient) {
  for (const StatusCase& c : status_cases()) {
    SCOPED_TRACE(c.name);
    const Control control = test::make_control("C", 1, {c.before});

    // Strict: a REST refresh.
    set_controls({control});
    // pending_adds is cleared every case so an in-flight entry cannot leak into the next. The key
    // uses layer 10, the target of every in-flight case.
    run([](ServiceContext& ctx, std::string id, bool in_flight) -> boost::asio::awaitable<void> {
      auto pending = co_await ctx.pending_adds.write();
      pending->clear();
      if (in_flight) (*pending)[TargetKey{id, Kind::Layer, 10}] = 1;
    }(*ctx_, control.id, c.add_in_flight));
    if (c.before.effect_instance_id) add_route(control.id, *c.before.effect_instance_id, 777);
    ASSERT_TRUE(fake_.set_composition(c.composition));
    auto refreshed = ask(mutation::RefreshComposition{});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
    ASSERT_EQ(refreshed->size(), 1u);
    EXPECT_EQ((*refreshed)[0].targets[0].status, c.strict_status);
    EXPECT_EQ((*refreshed)[0].targets[0].effect_instance_id, c.strict_effect);
    // The refresh's reply must be the same list the worker now stores.
    EXPECT_EQ(controls(), *refreshed);
    if (c.before.effect_instance_id) {
      EXPECT_EQ(route_count(), c.routes_removed_by_strict ? 0u : 1u);
    }

    // Lenient: the same composition as a broadcast.
    set_controls({control});
    // The controls were reset just above, so the lenient result starts from c.before, not from the
    // strict outcome.
    broadcast(c.composition);
    const std::vector<Control> after = controls();
    EXPECT_EQ(after[0].targets[0].status, c.lenient_status);
    EXPECT_EQ(after[0].targets[0].effect_instance_id, c.lenient_effect);
    // Routes are cleared so the next case's route count starts from zero whatever the broadcast
    // left behind.
    run([](std::shared_ptr<SubscriptionRegistry> reg) -> boost::asio::awaitable<void> {
      auto routes = co_await reg->routes->write();
      routes->clear();
    }(ctx_->subscriptions));
  }
}

// Names follow position within their container, 1-based: layer 11 is the second top-level layer,
// group 20 the first group, and layer 21 the first layer inside it.
TEST_F(Reconcile, RefreshNamesTargetsFromTheComposition) {
  set_controls({test::make_control("C", 1, {target(Kind::Layer, 11, 119, Status::Linked),
                                            target(Kind::LayerGroup, 20, std::nullopt, Status::EffectMissing),
                                            target(Kind::Layer, 21, std::nullopt, Status::EffectMissing)})});
  ASSERT_TRUE(fake_.set_composition(composition(effect(110))));
  auto refreshed = ask(mutation::RefreshComposition{});
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ((*refreshed)[0].targets[0].name, "Layer 2");
  EXPECT_EQ((*refreshed)[0].targets[1].name, "Group 1");
  EXPECT_EQ((*refreshed)[0].targets[2].name, "Layer 1");
  const auto events = events_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "ovrel:controls-synced");
}

// The served 404 becomes the answer's error text; nothing is emitted and the stored control stays
// exactly as it was set.
TEST_F(Reconcile, FailedRefreshAnswersTheErrorAndEmitsNothing) {
  const Control control = test::make_control("C", 1, {target(Kind::Layer, 10, 110, Status::Linked)});
  set_controls({control});
  fake_.fail_next(1, 404, "gone");
  auto refreshed = ask(mutation::RefreshComposition{});
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().display(), "Resolume API 404: gone");
  EXPECT_TRUE(events_->events().empty());
  EXPECT_EQ(controls()[0], control);
}

TEST_F(Reconcile, BroadcastWithoutEffectListsSkipsRelinkButRefreshesNamesAndStates) {
  // Linked on layer 11 (stamped 119 absent), layer 10 present without `video`.
  set_controls({test::make_control("C", 1, {target(Kind::Layer, 10, 110, Status::Linked),
                                            target(Kind::Layer, 11, std::nullopt, Status::EffectMissing),
                                            target(Kind::LayerGroup, 99, 990, Status::Linked)})});
  // Layer 10 has no video key, so its effect list is unknown. Because a target is tracked there,
  // re-linking is skipped for all targets even though layer 11 holds the stamped effect 119. Names
  // and the missing group 99 are still updated.
  const std::string incomplete = R"({"layers": [{"id": 10}, {"id": 11, "video": {"effects": [{"id": 119, "display_name": "Blur [Ovrel:a0000001]"}]}}]})";
  broadcast(incomplete);
  EXPECT_TRUE(logs_.contains("broadcast: skipped reconcile (snapshot missing effect lists for tracked targets)"));
  const auto after = controls()[0].targets;
  EXPECT_EQ(after[1].effect_instance_id, std::nullopt);  // not re-linked
  EXPECT_EQ(after[0].name, "Layer 1");
  EXPECT_EQ(after[1].name, "Layer 2");
  EXPECT_EQ(after[2].status, Status::TargetMissing);

  // The same layer absent altogether does not block the re-linking.
  logs_.clear();
  // Here layer 10 is simply absent rather than listed without effects, and layer 11 is re-linked
  // to 119.
  broadcast(R"({"layers": [{"id": 11, "video": {"effects": [{"id": 119, "display_name": "Blur [Ovrel:a0000001]"}]}}]})");
  EXPECT_FALSE(logs_.contains("broadcast: skipped reconcile"));
  EXPECT_EQ(controls()[0].targets[1].effect_instance_id, 119);
  EXPECT_EQ(controls()[0].targets[1].status, Status::Linked);
}

// Five sends are expected to yield four state events: receiving for 7, idle when 7 finishes,
// processing during broadcast 7's sync, and idle after the reset. The finish of broadcast 8 adds
// none.
TEST_F(Reconcile, BroadcastEventsAndStatesInOrder) {
  set_controls({test::make_control("C", 1, {target(Kind::Layer, 10, std::nullopt, Status::EffectMissing)})});
  const std::uint64_t gen = ctx_->current_gen();
  ASSERT_EQ(ctx_->mutation_tx.try_send(StateMutation{mutation::BroadcastEvent{
                BroadcastMonitorEvent::receive_started(7, 1000), gen}}),
            runtime::SendStatus::Sent);
  ASSERT_EQ(ctx_->mutation_tx.try_send(StateMutation{mutation::BroadcastEvent{
                BroadcastMonitorEvent::receive_finished(8), gen}}),  // another broadcast: still receiving
            runtime::SendStatus::Sent);
  ASSERT_EQ(ctx_->mutation_tx.try_send(StateMutation{mutation::BroadcastEvent{
                BroadcastMonitorEvent::receive_finished(7), gen}}),
            runtime::SendStatus::Sent);
  broadcast(composition(effect(110, kStamp)), 7);
  ASSERT_EQ(ctx_->mutation_tx.try_send(StateMutation{mutation::BroadcastEvent{BroadcastMonitorEvent::reset(), gen}}),
            runtime::SendStatus::Sent);
  // The reply can only come after the worker has handled the Reset queued before it; the result
  // itself is ignored.
  auto refreshed = ask(mutation::ReorderControl{"none", 0});  // a barrier behind the Reset
  (void)refreshed;

  std::vector<std::string> names;
  std::vector<std::string> states;
  for (const auto& e : events_->events()) {
    names.push_back(e.name);
    if (e.name == "ovrel:broadcast-state") states.push_back(e.payload);
  }
  const std::vector<std::string> expected_names = {
      "ovrel:broadcast-state", "ovrel:broadcast-state", "ovrel:broadcast-state", "ovrel:sync-started",
      "ovrel:controls-synced", "ovrel:sync-finished", "ovrel:broadcast-state"};
  EXPECT_EQ(names, expected_names);
  ASSERT_EQ(states.size(), 4u);
  const std::string g = std::to_string(gen);
  // The substring match also fixes the order in which the state's fields are serialised.
  EXPECT_NE(states[0].find(R"({"phase":"receiving","is_receiving":true,"is_processing":false,"receive_started_at_ms":1000,"processing_started_at_ms":null,)"), std::string::npos) << states[0];
  EXPECT_NE(states[0].find(R"("session_gen":)" + g + "}"), std::string::npos);
  EXPECT_NE(states[1].find(R"("phase":"idle")"), std::string::npos);
  EXPECT_NE(states[2].find(R"("phase":"processing","is_receiving":false,"is_processing":true)"), std::string::npos);
  EXPECT_NE(states[2].find(R"("active_broadcast_id":7)"), std::string::npos);
  EXPECT_NE(states[3].find(R"("phase":"idle","is_receiving":false,"is_processing":false,"receive_started_at_ms":null,"processing_started_at_ms":null)"), std::string::npos);
  // After the Reset the monitor itself no longer reports processing, not just the last emitted
  // event.
  EXPECT_FALSE(ctx_->connection.broadcast_monitor->is_processing());
  EXPECT_EQ(controls()[0].targets[0].status, Status::Linked);
}

TEST_F(Reconcile, GraceKeepsAJustAddedEffectForItsBroadcasts) {
  set_controls({test::make_control("C", 1, {target(Kind::Layer, 10, 110, Status::Linked)})});
  // A grace count of 2 for effect 110 keeps the target Linked while the effect is absent. Each
  // broadcast takes one off, and once the count is gone the next refresh reports EffectMissing.
  run([](ServiceContext& ctx) -> boost::asio::awaitable<void> {
    auto grace = co_await ctx.effect_grace.write();
    (*grace)[110] = 2;
  }(*ctx_));
  ASSERT_TRUE(fake_.set_composition(composition("")));
  auto refreshed = ask(mutation::RefreshComposition{});
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ((*refreshed)[0].targets[0].status, Status::Linked);  // grace 2 keeps it
  broadcast(composition(""));                                      // grace 2 -> 1
  ASSERT_TRUE(ask(mutation::RefreshComposition{}).ok());
  EXPECT_EQ(controls()[0].targets[0].status, Status::Linked);
  broadcast(composition(""));  // grace 1 -> gone
  ASSERT_TRUE(ask(mutation::RefreshComposition{}).ok());
  EXPECT_EQ(controls()[0].targets[0].status, Status::EffectMissing);
}

// With the connection status never set to Connected, the replace makes no REST request. It clears
// the planted route "x", emits a single controls-synced, and no auto-save write follows.
TEST_F(Reconcile, ReplaceProjectDisconnectedPublishesWithoutRestOrSave) {
  add_route("x", 1, 2);
  mutation::ReplaceProject replace;
  replace.project_name = "Other";
  replace.controls = {test::make_control("B", 2, {target(Kind::Layer, 10, 110, Status::Linked)})};
  const auto before = fake_.requests().size();
  ASSERT_TRUE(ask(std::move(replace)).ok());
  EXPECT_EQ(fake_.requests().size(), before);
  EXPECT_EQ(route_count(), 0u);
  EXPECT_EQ(controls()[0].name, "B");
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_EQ(events_->events()[0].name, "ovrel:controls-synced");
  std::this_thread::sleep_for(900ms);  // past the auto-save's debounce
  EXPECT_TRUE(write_log_->writes().empty());
}

TEST_F(Reconcile, ReplaceProjectConnectedRefreshes) {
  run([](ServiceContext& ctx) -> boost::asio::awaitable<void> {
    auto status = co_await ctx.connection.status->lock();
    *status = ConnectionStatus::Connected;
  }(*ctx_));
  // This stamp belongs to the control make_control builds with 2, so the new control B is linked
  // to effect 110 by its stamp.
  ASSERT_TRUE(fake_.set_composition(composition(effect(110, "Blur [Ovrel:a0000002]"))));
  mutation::ReplaceProject replace;
  replace.project_name = "Other";
  replace.controls = {test::make_control("B", 2, {target(Kind::Layer, 10, std::nullopt, Status::EffectMissing)})};
  ASSERT_TRUE(ask(std::move(replace)).ok());
  EXPECT_EQ(requests_matching([](const auto& r) { return r.method == "GET" && r.target == "/api/v1/composition"; }), 1u);
  EXPECT_EQ(controls()[0].targets[0].effect_instance_id, 110);
  ASSERT_FALSE(events_->events().empty());
  EXPECT_EQ(events_->events().back().name, "ovrel:controls-synced");

  // A failed refresh keeps the local list and still answers success.
  fake_.fail_next(1, 404, "gone");
  mutation::ReplaceProject again;
  again.project_name = "Third";
  again.controls = {test::make_control("D", 3)};
  ASSERT_TRUE(ask(std::move(again)).ok());
  EXPECT_TRUE(logs_.contains("state_worker: project replace refresh failed, keeping local controls"));
  EXPECT_EQ(controls()[0].name, "D");
}

// The composition read is held back while the old project's auto-save runs. Every write must still
// pair each project name with its own controls, and the reply must return the old project as it
// was.
TEST_F(Reconcile, ProjectSwitchNeverPairsOneNameWithAnothersControls) {
  run([](ServiceContext& ctx) -> boost::asio::awaitable<void> {
    auto status = co_await ctx.connection.status->lock();
    *status = ConnectionStatus::Connected;
  }(*ctx_));
  ASSERT_TRUE(fake_.set_composition(composition("")));
  set_controls({test::make_control("OldControl", 1)});
  request_autosave(ctx_->autosave_tx);  // the old project's save is pending
  // The switch's composition read is slow: the REST client is held elsewhere meanwhile.
  std::optional<runtime::AsyncRwLock<RestClient>::WriteGuard> rest_busy;
  // run hands back the write guard, and the optional keeps it held until rest_busy.reset() below
  // lets the switch's read proceed.
  rest_busy.emplace(run([](SharedRestClient rest) -> boost::asio::awaitable<runtime::AsyncRwLock<RestClient>::WriteGuard> {
    auto guard = co_await rest->write();
    co_return guard;
  }(ctx_->rest_client)));

  mutation::ReplaceProject replace;
  replace.project_name = "New";
  replace.controls = {test::make_control("NewControl", 2)};
  // Spawned so the switch waits on the REST client concurrently while this thread sleeps.
  auto switching = runtime::spawn(runtime_.executor(), [ctx = ctx_, replace = std::move(replace)]() mutable
                                  -> boost::asio::awaitable<Result<Project>> {
    Result<Project> done = co_await request_mutation(ctx->mutation_tx, std::move(replace));
    co_return done;
  });
  std::this_thread::sleep_for(900ms);  // the pending save runs while the read waits
  EXPECT_FALSE(write_log_->writes().empty());
  rest_busy.reset();
  auto done = run(switching.join());
  ASSERT_TRUE(done.ok() && done->ok());
  // The reply hands back the project that left, as it was at the swap.
  EXPECT_EQ((*done)->name, "Test");
  ASSERT_EQ((*done)->controls.size(), 1u);
  EXPECT_EQ((*done)->controls[0].name, "OldControl");

  const auto writes = write_log_->writes();
  ASSERT_FALSE(writes.empty());
  // Each write must be either the old project with OldControl or the new one with NewControl; a
  // mixed pair fails here.
  for (const auto& w : writes) {
    ASSERT_EQ(w.project.controls.size(), 1u);
    if (w.project.name == "Test") EXPECT_EQ(w.project.controls[0].name, "OldControl");
    else {
      EXPECT_EQ(w.project.name, "New");
      EXPECT_EQ(w.project.controls[0].name, "NewControl");
    }
  }
}

}  // namespace
}  // namespace ovrel
