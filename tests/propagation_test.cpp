#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "resolume/outgoing_message.h"
#include "resolume/subscriptions.h"
#include "services/parameter_service.h"
#include "services/propagation_lanes.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;

// Layers 10, 11, 12 each hold one copy (effects 110, 111, 112) with a range "Amount" (501, 502, 503)
// and a trigger "Go" (601, 602, 603).
std::string three_copies() {
  std::string layers;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) layers += ",";
    layers += fmt::format(
        R"({{"id": {}, "video": {{"effects": [{{"id": {}, "name": "Blur", "params": {{
             "Amount": {{"valuetype": "ParamRange", "id": {}, "value": 0.0}},
             "Go": {{"valuetype": "ParamTrigger", "id": {}}}}}}}]}}}})",
        10 + i, 110 + i, 501 + i, 601 + i);
  }
  return fmt::format(R"({{"layers": [{}]}})", layers);
}

class Propagation : public test::ServiceFixture {
 protected:
  Propagation() {
    load_composition(three_copies());
    control_ = test::make_control("C", 1,
                                  {test::linked_target(ControlTargetKind::Layer, 10, 110),
                                   test::linked_target(ControlTargetKind::Layer, 11, 111),
                                   test::linked_target(ControlTargetKind::Layer, 12, 112)});
    set_controls({control_});
  }

  // A session whose outgoing queue this test reads.
  void connect(std::size_t capacity = kOutgoingQueueCapacity) {
    auto channel = runtime::make_channel<OutgoingMessage>(capacity);
    outgoing_.emplace(std::move(channel.second));
    run([](ServiceContext& ctx, WsSender sender) -> boost::asio::awaitable<void> {
      {
        auto cell = co_await ctx.connection.ws_sender->lock();
        *cell = std::move(sender);
      }
      auto status = co_await ctx.connection.status->lock();
      *status = ConnectionStatus::Connected;
    }(*ctx_, std::move(channel.first)));
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = outgoing_->try_receive()) out.push_back(outgoing_message_to_json(*m));
    return out;
  }

  Result<void> propagate(std::string path, std::int64_t source, boost::json::value value) {
    return run(propagate_parameter(*ctx_, control_.id, std::move(path), source, std::move(value)));
  }

  // The copies' parameters (of 501 to 503) with a write awaiting its echo.
  std::vector<std::int64_t> recent_ids() {
    std::vector<std::int64_t> ids;
    for (std::int64_t id : {501, 502, 503}) {
      if (ctx_->subscriptions->echoes->awaiting(ctx_->current_gen(), id) > 0) ids.push_back(id);
    }
    return ids;
  }

  Control control_;
  std::optional<runtime::Receiver<OutgoingMessage>> outgoing_;
};

TEST_F(Propagation, ThreeLinkedTargetsSendTwoSetsAndRecordThem) {
  connect();
  ASSERT_TRUE(propagate("Amount", 501, 0.5).ok());
  const std::vector<std::string> expected = {R"({"action":"set","parameter":"/parameter/by-id/502","value":0.5})",
                                             R"({"action":"set","parameter":"/parameter/by-id/503","value":0.5})"};
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(recent_ids(), (std::vector<std::int64_t>{502, 503}));
}

TEST_F(Propagation, ForwardMapWinsOverTheCache) {
  connect();
  run([](std::shared_ptr<SubscriptionRegistry> reg, std::string id) -> boost::asio::awaitable<void> {
    auto forward = co_await reg->forward->write();
    (*forward)[ForwardKey{id, 112, "Amount"}] = 9003;
  }(ctx_->subscriptions, control_.id));
  ASSERT_TRUE(propagate("Amount", 502, 1).ok());
  const std::vector<std::string> expected = {R"({"action":"set","parameter":"/parameter/by-id/501","value":1})",
                                             R"({"action":"set","parameter":"/parameter/by-id/9003","value":1})"};
  EXPECT_EQ(sent(), expected);
}

// Rounds of a lane reuse where the last one went only while the Control and its copies' parameter ids
// stay as they were: a copy removed, added back, or given a new id is written where it is now.
TEST_F(Propagation, EachRoundGoesWhereTheCopiesAreNow) {
  connect();
  auto map_copy = [this](std::int64_t effect, std::int64_t param_id) {
    run([](std::shared_ptr<SubscriptionRegistry> reg, std::string id, std::int64_t effect,
           std::int64_t param_id) -> boost::asio::awaitable<void> {
      auto forward = co_await reg->forward->write();
      (*forward)[ForwardKey{id, effect, "Amount"}] = param_id;
    }(ctx_->subscriptions, control_.id, effect, param_id));
  };
  for (int i = 0; i < 3; ++i) map_copy(110 + i, 501 + i);
  const Control all = control_;
  Control without_middle = control_;
  without_middle.targets.erase(without_middle.targets.begin() + 1);

  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<std::int64_t> written;
  } steps[] = {
      {"first round", [] {}, {502, 503}},
      {"nothing changed", [] {}, {502, 503}},
      {"a copy's parameter has a new id", [&] { map_copy(112, 9003); }, {502, 9003}},
      {"a copy left the Control", [&] { set_controls({without_middle}); }, {9003}},
      {"the copy is back", [&] { set_controls({all}); }, {502, 9003}},
  };
  double value = 0.1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    value += 0.1;
    ASSERT_TRUE(propagate("Amount", 501, value).ok());
    std::vector<std::int64_t> written;
    while (auto m = outgoing_->try_receive()) {
      EXPECT_EQ(m->value, boost::json::value(value));
      written.push_back(m->parameter_id);
    }
    EXPECT_EQ(written, step.written);
  }
}

TEST_F(Propagation, NullValueTriggersWithoutValue) {
  connect();
  ASSERT_TRUE(propagate("Go", 603, nullptr).ok());
  // Nothing behind them: no subscription of the program's hides the user's taps from it.
  const std::vector<std::string> expected = {R"({"action":"trigger","parameter":"/parameter/by-id/601"})",
                                             R"({"action":"trigger","parameter":"/parameter/by-id/602"})"};
  EXPECT_EQ(sent(), expected);
}

// The copy the user moved is written only when the program's older write landed over the user's change
// there, and then with the user's newest value; the copies that have it already are left out.
TEST_F(Propagation, ARestoredCopyGetsTheNewestValueAndOnlyItDoes) {
  connect();
  ASSERT_TRUE(propagate("Amount", 501, 0.5).ok());
  ASSERT_TRUE(propagate("Amount", 501, 0.25).ok());
  (void)sent();
  ASSERT_TRUE(run(restore_parameter(*ctx_, control_.id, "Amount", 501)).ok());
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"action":"set","parameter":"/parameter/by-id/501","value":0.25})"});
  ASSERT_TRUE(run(restore_parameter(*ctx_, control_.id, "Other", 501)).ok());
  EXPECT_TRUE(sent().empty()) << "a parameter the user never changed has nothing to restore";
}

// Nothing is written while a broadcast is processed; the newest value goes out once it is over.
TEST_F(Propagation, AChangeDuringABroadcastIsSentWhenItIsOver) {
  connect();
  ctx_->connection.broadcast_monitor->set_processing(true);
  std::vector<runtime::TaskHandle<Result<void>>> tasks;
  for (double value : {0.5, 0.75}) {
    auto propagating = propagate_parameter(*ctx_, control_.id, "Amount", 501, boost::json::value(value));
    tasks.push_back(runtime::spawn(runtime_.executor(), [propagating = std::move(propagating)]() mutable {
      return std::move(propagating);
    }));
  }
  ASSERT_TRUE(run(test::eventually(
      [&] { return logs_.contains("apply_parameter_changes: held during broadcast busy window"); })));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(recent_ids().empty());
  // A plain write in the window is not held: it is dropped.
  ASSERT_TRUE(run(apply_parameter_changes(*ctx_, {ParameterChange{502, 0.1}})).ok());
  EXPECT_TRUE(logs_.contains("apply_parameter_changes: skipped during broadcast busy window"));

  ctx_->connection.broadcast_monitor->set_processing(false);
  for (auto& task : tasks) {
    auto done = run(task.join());
    ASSERT_TRUE(done.ok() && done->ok());
  }
  const std::vector<std::string> expected = {R"({"action":"set","parameter":"/parameter/by-id/502","value":0.75})",
                                             R"({"action":"set","parameter":"/parameter/by-id/503","value":0.75})"};
  EXPECT_EQ(sent(), expected);
}

// A full outgoing queue sends nothing by REST (a PUT would overtake the sets queued before it): the sets
// wait for room with the newest value, and every trigger waits its turn.
TEST_F(Propagation, AFullQueueHoldsTheNewestValueAndEveryTriggerUntilThereIsRoom) {
  connect(1);
  ASSERT_TRUE(run([](ServiceContext& ctx) -> boost::asio::awaitable<SendOutcome> {
                auto sending = send_ws_message(*ctx.connection.ws_sender, OutgoingMessage{OutgoingAction::Set, 1, std::nullopt});
                SendOutcome outcome = co_await std::move(sending);
                co_return outcome;
              }(*ctx_)) == SendOutcome::Sent);

  std::vector<runtime::TaskHandle<Result<void>>> tasks;
  auto start = [&](std::string path, std::int64_t source, boost::json::value value) {
    auto propagating = propagate_parameter(*ctx_, control_.id, std::move(path), source, std::move(value));
    tasks.push_back(runtime::spawn(runtime_.executor(), [propagating = std::move(propagating)]() mutable {
      return std::move(propagating);
    }));
  };
  for (double value : {0.25, 0.5, 0.75}) start("Amount", 501, value);
  for (int i = 0; i < 3; ++i) start("Go", 601, nullptr);
  ASSERT_TRUE(run(test::eventually([&] { return logs_.contains("outgoing queue full, writes wait for room"); })));

  // The writer takes one message at a time while the propagations run.
  std::vector<OutgoingMessage> taken;
  auto all_done = [&] {
    return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t.is_finished(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((!all_done() || taken.size() < 2) && std::chrono::steady_clock::now() < deadline) {
    if (auto m = outgoing_->try_receive()) {
      taken.push_back(std::move(*m));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  while (auto m = outgoing_->try_receive()) taken.push_back(std::move(*m));
  for (auto& task : tasks) {
    auto done = run(task.join());
    ASSERT_TRUE(done.ok() && done->ok());
  }
  EXPECT_EQ(requests_matching([](const auto& r) { return r.method == "PUT"; }), 0u);

  std::map<std::int64_t, std::vector<double>> sets;
  std::map<std::int64_t, int> triggers;
  for (const OutgoingMessage& m : taken) {
    if (m.action == OutgoingAction::Set && m.value) sets[m.parameter_id].push_back(m.value->to_number<double>());
    if (m.action == OutgoingAction::Trigger) ++triggers[m.parameter_id];
  }
  for (const std::int64_t copy : {502, 503}) {
    ASSERT_FALSE(sets[copy].empty()) << copy;
    EXPECT_TRUE(std::is_sorted(sets[copy].begin(), sets[copy].end())) << copy << ": never an older value after a newer";
    EXPECT_EQ(sets[copy].back(), 0.75) << copy;
  }
  EXPECT_EQ(triggers[602], 3);
  EXPECT_EQ(triggers[603], 3);
  EXPECT_EQ(triggers[601], 0);
  // Each spell of a full queue is told when it starts and when it ends, not at every try.
  const std::size_t full = logs_.lines_containing("ws: outgoing queue full, writes wait for room").size();
  const std::size_t room = logs_.lines_containing("ws: outgoing queue has room again").size();
  EXPECT_GE(full, 1u);
  EXPECT_TRUE(room == full || room + 1 == full) << full << " starts, " << room << " ends";
  EXPECT_FALSE(logs_.contains("dropping"));
}

TEST_F(Propagation, DisconnectedSetsGoByRestAndTriggersAreDropped) {
  ASSERT_TRUE(propagate("Go", 601, nullptr).ok());
  EXPECT_EQ(logs_.lines_containing("trigger dropped: WS disconnected and no REST equivalent").size(), 2u);
  EXPECT_EQ(logs_.lines_containing("trigger dropped (disconnected)").size(), 1u);
  EXPECT_TRUE(logs_.contains("dropped_triggers=2"));
  ASSERT_TRUE(propagate("Amount", 503, 0.75).ok());
  EXPECT_EQ(requests_matching([](const auto& r) { return r.method == "PUT"; }), 2u);
}

TEST_F(Propagation, FailedPutIsOneConnectionError) {
  fake_.fail_always([](const auto& r) { return r.target == "/api/v1/parameter/by-id/502"; }, 404, "Not found");
  Result<void> done = propagate("Amount", 501, 0.5);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().display(), "Connection: Resolume API 404: Not found");
  EXPECT_EQ(requests_matching([](const auto& r) { return r.method == "PUT"; }), 2u);
}

TEST_F(Propagation, AParameterNoCopyHasWritesNothing) {
  connect();
  ASSERT_TRUE(propagate("Missing", 501, 0.5).ok());
  EXPECT_TRUE(sent().empty());
}

// A copy whose parameter id is unknown does not hold the others back; it is named once, and gets the
// newest value once its id is known.
TEST_F(Propagation, ACopyWithoutItsIdIsSkippedAndGetsTheNewestValueLater) {
  std::string json = three_copies();
  json.replace(json.find(R"("Amount": {"valuetype": "ParamRange", "id": 503, "value": 0.0},)"),
               std::string_view(R"("Amount": {"valuetype": "ParamRange", "id": 503, "value": 0.0},)").size(), "");
  load_composition(json);
  connect();
  ASSERT_TRUE(propagate("Amount", 501, 0.5).ok());
  ASSERT_TRUE(propagate("Amount", 501, 0.25).ok());
  const std::vector<std::string> expected = {R"({"action":"set","parameter":"/parameter/by-id/502","value":0.5})",
                                             R"({"action":"set","parameter":"/parameter/by-id/502","value":0.25})"};
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(logs_.lines_containing("propagate: copy not resolvable yet").size(), 1u);

  run([](std::shared_ptr<SubscriptionRegistry> reg, std::string id) -> boost::asio::awaitable<void> {
    auto forward = co_await reg->forward->write();
    (*forward)[ForwardKey{id, 112, "Amount"}] = 503;
  }(ctx_->subscriptions, control_.id));
  run(deliver_owed_values(*ctx_, control_));
  ASSERT_TRUE(run(test::eventually([&] { return ctx_->owed_values.empty(); })));
  std::vector<std::string> later;
  ASSERT_TRUE(run(test::eventually([&] {
    for (auto& m : sent()) later.push_back(m);
    return !later.empty();
  })));
  EXPECT_EQ(later, std::vector<std::string>{R"({"action":"set","parameter":"/parameter/by-id/503","value":0.25})"});
}

// The end of the program lets go of the writes awaiting their echo and waits until every lane has
// closed: a lane left waiting for an echo when the runtime stops would keep the services alive for good.
TEST_F(Propagation, EndingPropagationReleasesLanesWaitingForAnEcho) {
  connect();
  auto propagating = propagate_parameter(*ctx_, control_.id, "Amount", 501, 0.5);
  auto lane = runtime::spawn(runtime_.executor(), [propagating = std::move(propagating)]() mutable {
    return std::move(propagating);
  });
  // No echo comes here: the copies' writes stay awaited.
  ASSERT_TRUE(run(test::eventually([&] { return recent_ids() == std::vector<std::int64_t>{502, 503}; })));

  EXPECT_TRUE(run(end_propagation(*ctx_, 5s)));
  EXPECT_TRUE(ctx_->propagation_lanes.idle());
  EXPECT_TRUE(recent_ids().empty());
  EXPECT_TRUE(run(lane.join()).ok());
}

TEST_F(Propagation, OneLinkedTargetPropagatesNothing) {
  connect();
  control_.targets[1].effect_instance_id.reset();
  control_.targets[2].effect_instance_id.reset();
  set_controls({control_});
  ASSERT_TRUE(propagate("Amount", 501, 0.5).ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs_.contains("propagate: skip (<=1 linked target)"));
}

TEST_F(Propagation, RampEndsOnTheNewestValue) {
  connect();
  // Called in order here, run on whichever threads pick the tasks up.
  std::vector<runtime::TaskHandle<Result<void>>> tasks;
  for (int step = 0; step < 100; ++step) {
    auto propagating = propagate_parameter(*ctx_, control_.id, "Amount", 501, boost::json::value(step));
    tasks.push_back(runtime::spawn(runtime_.executor(), [propagating = std::move(propagating)]() mutable {
      return std::move(propagating);
    }));
  }
  for (auto& task : tasks) {
    auto done = run(task.join());
    ASSERT_TRUE(done.ok() && done->ok());
  }
  std::optional<std::int64_t> last502;
  std::optional<std::int64_t> last503;
  while (auto m = outgoing_->try_receive()) {
    if (m->parameter_id == 502) last502 = m->value->to_number<std::int64_t>();
    if (m->parameter_id == 503) last503 = m->value->to_number<std::int64_t>();
    EXPECT_NE(m->parameter_id, 501);
  }
  EXPECT_EQ(last502, 99);
  EXPECT_EQ(last503, 99);
}

// A copy the program's older write landed on is given the user's newest value of the lane: by a round of
// its own when the lane is idle or nothing waits, by the waiting round otherwise (which then also writes
// that copy when the user's newest value came from it).
TEST(PropagationLanesTest, ARestoredCopyIsWrittenTheUsersNewestValue) {
  using Update = PropagationLanes::Update;
  PropagationLanes lanes;
  Update restoring;
  EXPECT_FALSE(lanes.restore("lane", 5, restoring)) << "no value of the user's yet";

  Update first{5, 0.1, {}};
  ASSERT_TRUE(lanes.enter("lane", first));
  Update from_five{5, 0.2, {}};
  ASSERT_FALSE(lanes.enter("lane", from_five));
  EXPECT_FALSE(lanes.restore("lane", 5, restoring));
  EXPECT_FALSE(lanes.restore("lane", 6, restoring));
  std::optional<Update> next = lanes.next("lane");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->source_id, 5);
  EXPECT_EQ(next->value, 0.2);
  EXPECT_TRUE(next->write_source) << "its own value landed under the program's older one";

  EXPECT_FALSE(lanes.restore("lane", 7, restoring));
  next = lanes.next("lane");
  ASSERT_TRUE(next) << "nothing waited: a round of its own";
  EXPECT_EQ(next->source_id, 7);
  EXPECT_EQ(next->value, 0.2);
  EXPECT_TRUE(next->write_source);
  EXPECT_FALSE(lanes.next("lane"));

  ASSERT_TRUE(lanes.restore("lane", 6, restoring)) << "the lane is idle: the caller runs it";
  EXPECT_EQ(restoring.source_id, 6);
  EXPECT_EQ(restoring.value, 0.2);
  EXPECT_TRUE(restoring.write_source);
}

// An update that only hands some copies a value never pushes aside one for every copy; two of them join.
TEST(PropagationLanesTest, AnUpdateForSomeCopiesGivesWayToOneForAll) {
  using Update = PropagationLanes::Update;
  struct Case {
    const char* name;
    Update waiting;
    Update arriving;
    double value;
    std::vector<std::int64_t> only;
  } cases[] = {
      {"for all, then for some", {1, 0.5, {}}, {0, 0.25, {7}}, 0.5, {}},
      {"for some, then for all", {0, 0.25, {7}}, {1, 0.5, {}}, 0.5, {}},
      {"for some, then for others", {0, 0.25, {7}}, {0, 0.75, {8}}, 0.75, {8, 7}},
      {"for all, then for all", {1, 0.5, {}}, {2, 0.75, {}}, 0.75, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationLanes lanes;
    Update first{3, 0.1, {}};
    ASSERT_TRUE(lanes.enter("lane", first));
    ASSERT_FALSE(lanes.enter("lane", c.waiting));
    ASSERT_FALSE(lanes.enter("lane", c.arriving));
    std::optional<Update> next = lanes.next("lane");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value, c.value);
    EXPECT_EQ(next->only, c.only);
    EXPECT_FALSE(lanes.next("lane"));
  }
}

}  // namespace
}  // namespace ovrel
