/*
 * Tests the subscription functions against a real composition cache and registry. The
 * ConnectionState's outgoing channel receiver is held by the test, so every message that
 * subscribe_control or unsubscribe_control queues can be drained with sent(). The fixture loads
 * the fake's generated composition into the cache. go_connected installs a fresh channel sender
 * and sets the status to Connected, and route_count, forward_count and subscribed read the shared
 * maps under their locks. The cases cover message order and deduplication within a session, and
 * behaviour while disconnected or when the queue is full. They also cover route removal, and how
 * the registry's routes, forward map, known values and echoes give up old ids when a restart
 * renumbers parameters.
 */
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "models/resolume_composition.h"
#include "resolume/cache.h"
#include "resolume/subscriptions.h"
#include "runtime/channel.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/runtime_fixture.h"

namespace ovrel::test {
namespace {

namespace bj = boost::json;

// A connection whose outgoing queue the test holds in place of a writer.
class SubscriptionTest : public RuntimeFixture {
 protected:
  // The composition is serialized and parsed back through read_composition, so the cache receives
  // what the program's own parser makes of it.
  SubscriptionTest() : connection_(ConnectionServices{}) {
    testing::FakeResolume fake;  // only for its generated composition
    composition_ = fake.composition();
    auto read = read_composition(bj::serialize(composition_));
    EXPECT_TRUE(read.ok());
    run(cache_.replace_composition(std::move(read).value()));
  }

  // Each call makes a new channel: the old receiver in queue_ is destroyed, and the old sender is
  // replaced in ws_sender. A later call therefore also restores full capacity.
  void go_connected(std::size_t capacity = kOutgoingQueueCapacity) {
    auto channel = runtime::make_channel<OutgoingMessage>(capacity);
    queue_.emplace(std::move(channel.second));
    run(set_connected(connection_, std::move(channel.first)));
  }

  // The sender is stored and its guard released before the status is locked, so by the time
  // Connected is visible a sender is in place.
  static boost::asio::awaitable<void> set_connected(const ConnectionState& c, WsSender sender) {
    {
      auto guard = co_await c.ws_sender->lock();
      *guard = std::move(sender);
    }
    auto status = co_await c.status->lock();
    *status = ConnectionStatus::Connected;
  }

  // Drains without waiting; try_receive comes back empty once nothing is pending.
  std::vector<OutgoingMessage> sent() {
    std::vector<OutgoingMessage> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // A layer's first effect after its Transform, as a target of a Control.
  ControlTarget layer_target(std::size_t layer) const {
    // The at() calls throw if the layer lacks a second video effect.
    const bj::object& l = composition_.at("layers").as_array().at(layer).as_object();
    ControlTarget target;
    target.kind = ControlTargetKind::Layer;
    target.resolume_id = l.at("id").as_int64();
    target.effect_instance_id = l.at("video").at("effects").as_array().at(1).at("id").as_int64();
    target.status = ControlTargetStatus::Linked;
    return target;
  }

  // Gives the ids in the order of effect_parameter_paths and skips paths with no cached id. This
  // order is what the subscribe messages must follow.
  std::vector<std::int64_t> parameter_ids(const ControlTarget& t) {
    std::vector<std::int64_t> ids;
    for (const std::string& path : run(cache_.effect_parameter_paths(t.kind, t.resolume_id, *t.effect_instance_id))) {
      if (auto id = run(cache_.cached_parameter_id(t.kind, t.resolume_id, *t.effect_instance_id, path))) {
        ids.push_back(*id);
      }
    }
    return ids;
  }

  // Every Control made here gets the same fixed id; a test that needs a second Control overwrites
  // it.
  Control control_on(std::vector<ControlTarget> targets) {
    Control c;
    c.id = "0b6a4c2e-1111-4222-8333-444455556666";
    c.targets = std::move(targets);
    return c;
  }

  std::size_t route_count() {
    // Each reader runs a small coroutine to completion on the fixture's runtime, so it sees the
    // maps under the same locks the code under test uses.
    return run([](std::shared_ptr<runtime::AsyncRwLock<SubscriptionRegistry::Routes>> r) -> boost::asio::awaitable<std::size_t> {
      auto guard = co_await r->read();
      co_return guard->size();
    }(registry_.routes));
  }
  std::size_t forward_count() {
    return run([](std::shared_ptr<runtime::AsyncRwLock<SubscriptionRegistry::Forward>> f) -> boost::asio::awaitable<std::size_t> {
      auto guard = co_await f->read();
      co_return guard->size();
    }(registry_.forward));
  }
  std::set<std::string> subscribed() {
    return run([](std::shared_ptr<runtime::AsyncMutex<std::set<std::string>>> s) -> boost::asio::awaitable<std::set<std::string>> {
      auto guard = co_await s->lock();
      co_return *guard;
    }(connection_.subscribed_paths));
  }

  bj::value composition_;
  CompositionCache cache_;
  SubscriptionRegistry registry_;
  ConnectionState connection_;
  // Kept in an optional so a test can destroy the receiver and close the channel.
  std::optional<runtime::Receiver<OutgoingMessage>> queue_;
};

TEST_F(SubscriptionTest, SubscribesEveryCachedParameterInTargetAndPathOrder) {
  const ControlTarget first = layer_target(0);
  ControlTarget second = layer_target(1);
  // EffectMissing doesn't stop the subscription, because only the effect id is used to find
  // parameters.
  second.status = ControlTargetStatus::EffectMissing;  // still carries its effect id
  ControlTarget without_effect = layer_target(2);
  // Without an effect id this target adds no messages and no routes.
  without_effect.effect_instance_id.reset();
  const Control control = control_on({first, second, without_effect});
  std::vector<std::int64_t> expected = parameter_ids(first);
  const std::vector<std::int64_t> more = parameter_ids(second);
  expected.insert(expected.end(), more.begin(), more.end());
  // Enough ids to make an ordering mistake across both targets visible.
  ASSERT_GE(expected.size(), 4u);

  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());

  const auto messages = sent();
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each message is a Subscribe carrying the parameter id and no value.
    EXPECT_EQ(messages[i], (OutgoingMessage{OutgoingAction::Subscribe, expected[i], std::nullopt}));
  }
  EXPECT_EQ(route_count(), expected.size());
  EXPECT_EQ(forward_count(), expected.size());
  EXPECT_EQ(subscribed().size(), expected.size());

  // Again in the same session: nothing goes out (Resolume would only answer again), the maps keep one
  // entry per key.
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(route_count(), expected.size());
  EXPECT_EQ(forward_count(), expected.size());

  // A new session has none of them: all go out again.
  connection_.session_gen->fetch_add(1);
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_EQ(sent().size(), expected.size());
}

// After an unsubscribe the parameters are subscribed again when the Control comes back.
TEST_F(SubscriptionTest, AnUnsubscribedControlIsSubscribedAgain) {
  const ControlTarget target = layer_target(0);
  const Control control = control_on({target});
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  ASSERT_TRUE(run(unsubscribe_control(connection_, registry_, cache_, control)).ok());
  (void)sent();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_EQ(sent().size(), parameter_ids(target).size());
}

TEST_F(SubscriptionTest, NothingIsRecordedWhileDisconnected) {
  const Control control = control_on({layer_target(0)});
  // With no go_connected, no sender is installed; the call still succeeds but leaves every map
  // empty.
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_EQ(route_count(), 0u);
  EXPECT_EQ(forward_count(), 0u);
  EXPECT_TRUE(subscribed().empty());
}

TEST_F(SubscriptionTest, ASubscribeThatCannotBeQueuedIsNotCountedAsSubscribed) {
  testing::LogCapture capture("ovrel=warn");
  const ControlTarget target = layer_target(0);
  const Control control = control_on({target});
  const std::vector<std::int64_t> ids = parameter_ids(target);
  // A capacity of 1 lets only the first subscribe into the queue while nothing drains it.
  go_connected(1);

  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());

  // The first fits; every other is dropped with a warning of its own, and the full queue is told once.
  EXPECT_EQ(subscribed(), std::set<std::string>{parameter_path_for_id(ids[0])});
  // Routes are recorded for every id, including those whose send failed.
  EXPECT_EQ(route_count(), ids.size());
  EXPECT_EQ(capture.lines_containing("ws: outgoing queue full").size(), 1u);
  EXPECT_EQ(capture.lines_containing("subscription: subscribe send failed").size(), ids.size() - 1);
  // Either quoting of the error value is accepted, since the log formatter may or may not quote
  // text with spaces.
  EXPECT_TRUE(capture.contains("subscription: subscribe send failed error=\"channel full\" path=/parameter/by-id/" +
                               std::to_string(ids[1])) ||
              capture.contains("subscription: subscribe send failed error=channel full path=/parameter/by-id/" +
                               std::to_string(ids[1])));

  // The next pass, with room again, sends what was missed.
  (void)sent();
  // A fresh channel with default capacity gives the next pass an empty queue.
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_EQ(subscribed().size(), ids.size());
}

// Traces each outcome. No sender installed gives NotConnected. With capacity 1 the first send is
// Sent and the second QueueFull, since nothing drains the queue. After the receiver is destroyed
// the send gives Closed.
TEST_F(SubscriptionTest, SendOutcomes) {
  OutgoingMessage message{OutgoingAction::Trigger, 1, std::nullopt};
  EXPECT_EQ(run(send_ws_message(*connection_.ws_sender, message)), SendOutcome::NotConnected);
  go_connected(1);
  EXPECT_EQ(run(send_ws_message(*connection_.ws_sender, message)), SendOutcome::Sent);
  EXPECT_EQ(run(send_ws_message(*connection_.ws_sender, message)), SendOutcome::QueueFull);
  queue_.reset();  // the writer is gone
  EXPECT_EQ(run(send_ws_message(*connection_.ws_sender, message)), SendOutcome::Closed);
  EXPECT_EQ(send_outcome_text(SendOutcome::NotConnected), "not connected");
  EXPECT_EQ(send_outcome_text(SendOutcome::QueueFull), "channel full");
  EXPECT_EQ(send_outcome_text(SendOutcome::Closed), "channel closed");
}

TEST_F(SubscriptionTest, UnsubscribeWhileDisconnectedOnlyRemovesRoutes) {
  const Control control = control_on({layer_target(0), layer_target(1)});
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  (void)sent();
  // Only the status changes; the sender stays installed, so the absence of messages shows that
  // unsubscribe goes by the status.
  run([](const ConnectionState& c) -> boost::asio::awaitable<void> {
    auto status = co_await c.status->lock();
    *status = ConnectionStatus::Disconnected;
  }(connection_));

  ASSERT_TRUE(run(unsubscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(route_count(), 0u);
  EXPECT_EQ(forward_count(), 0u);
}

TEST_F(SubscriptionTest, UnsubscribeWhileConnectedSendsAndForgetsEachPath) {
  const ControlTarget target = layer_target(0);
  const Control control = control_on({target});
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  (void)sent();
  ASSERT_TRUE(run(unsubscribe_control(connection_, registry_, cache_, control)).ok());
  const auto messages = sent();
  const auto ids = parameter_ids(target);
  ASSERT_EQ(messages.size(), ids.size());
  // The first unsubscribe is for the first id in path order, with no value.
  EXPECT_EQ(messages.front(), (OutgoingMessage{OutgoingAction::Unsubscribe, ids.front(), std::nullopt}));
  EXPECT_TRUE(subscribed().empty());
  EXPECT_EQ(route_count(), 0u);
}

TEST_F(SubscriptionTest, RemovingOneTargetsRoutesKeepsTheOthers) {
  const ControlTarget first = layer_target(0);
  const ControlTarget second = layer_target(1);
  const Control control = control_on({first, second});
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  const std::size_t kept = parameter_ids(second).size();

  // Drops only this Control's routes under the first effect id. Nothing is sent, so the subscribed
  // paths of both targets remain.
  run(remove_target_routes(registry_, control.id, *first.effect_instance_id));
  EXPECT_EQ(route_count(), kept);
  EXPECT_EQ(forward_count(), kept);
  EXPECT_EQ(subscribed().size(), parameter_ids(first).size() + kept);

  // Removes whatever routes and forward entries the Control still has.
  run(remove_control_routes(registry_, control.id));
  EXPECT_EQ(route_count(), 0u);
  EXPECT_EQ(forward_count(), 0u);
}

// A restarted Resolume gives every parameter a new id. Each subscribe of the Control's copies under the new
// ids lets go of all that was kept for the old ones: the registry holds as much after many restarts as
// after one.
TEST_F(SubscriptionTest, NewIdsAfterARestartReplaceEverythingKeptForTheOldOnes) {
  const ControlTarget first = layer_target(0);
  const ControlTarget second = layer_target(1);
  const Control control = control_on({first, second});
  go_connected();
  // Round 0 uses the original ids; each later round renumbers every parameter, reloads the cache
  // and starts a new session before subscribing.
  for (int restart = 0; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    if (restart > 0) {
      testing::renumber_parameters(composition_, 1'000'000);
      auto read = read_composition(bj::serialize(composition_));
      ASSERT_TRUE(read.ok());
      run(cache_.replace_composition(std::move(read).value()));
      connection_.session_gen->fetch_add(1);
    }
    const std::uint64_t session = connection_.session_gen->load();
    std::vector<std::int64_t> ids = parameter_ids(first);
    const std::vector<std::int64_t> more = parameter_ids(second);
    ids.insert(ids.end(), more.begin(), more.end());
    const std::set<std::int64_t> current(ids.begin(), ids.end());

    ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
    EXPECT_EQ(sent().size(), ids.size());
    // false for every id: in round 0 nothing is known yet, and in later rounds the old id's value
    // from the previous round was also 0.5.
    for (std::int64_t id : ids) EXPECT_FALSE(note_subscribed_value(registry_, id, 0.5, session));
    // Writes whose echoes never come: the next session ends them.
    registry_.echoes->record(session, {{ids.front(), 0.75}, {ids.back(), nullptr}}, {});

    // registry_ids gives the id set of each map; each must equal this round's ids exactly, with
    // none from earlier rounds.
    const RegistryIds held = run(registry_ids(registry_));
    EXPECT_EQ(held.routes, current);
    EXPECT_EQ(held.forward, current);
    EXPECT_EQ(held.known_values, current);
    EXPECT_EQ(held.echoes, current) << "the subscriptions await their answers, and two of them writes";
    std::set<std::string> paths;
    for (std::int64_t id : ids) paths.insert(parameter_path_for_id(id));
    EXPECT_EQ(subscribed(), paths);
  }
}

// A parameter id that another copy's parameter has taken over keeps that copy's route and value.
TEST_F(SubscriptionTest, AnIdTakenOverByAnotherCopyIsKept) {
  const ControlTarget target = layer_target(0);
  const Control control = control_on({target});
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  const std::vector<std::int64_t> old_ids = parameter_ids(target);

  // The other Control's copy now answers to the first old id.
  Control other = control_on({layer_target(1)});
  other.id = "7c1d2e3f-1111-4222-8333-444455556666";
  const std::int64_t taken = old_ids.front();
  // Writes the route directly, as if the other Control's copy had taken over the first old id.
  run([](std::shared_ptr<runtime::AsyncRwLock<SubscriptionRegistry::Routes>> r, std::string id,
         std::int64_t parameter) -> boost::asio::awaitable<void> {
    auto routes = co_await r->write();
    (*routes)[parameter] = ParameterRoute{std::move(id), "bypassed"};
  }(registry_.routes, other.id, taken));
  // Gives the taken id a value in the current session, which must survive the resubscribe below.
  note_reported_value(registry_, taken, 0.25, connection_.session_gen->load());

  testing::renumber_parameters(composition_, 1'000'000);
  auto read = read_composition(bj::serialize(composition_));
  ASSERT_TRUE(read.ok());
  run(cache_.replace_composition(std::move(read).value()));
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());

  const RegistryIds held = run(registry_ids(registry_));
  EXPECT_TRUE(held.routes.contains(taken));
  EXPECT_TRUE(held.known_values.contains(taken));
  // The other old ids belonged only to this Control and are dropped when it subscribes under new
  // ids.
  for (std::size_t i = 1; i < old_ids.size(); ++i) EXPECT_FALSE(held.routes.contains(old_ids[i])) << old_ids[i];
}

// A new id in an old one's place is judged, at its first answer, by the value the old id last reported and
// the program's writes to it; then nothing of the old id is kept.
TEST_F(SubscriptionTest, ANewIdIsJudgedByTheOldIdsValueAndWrites) {
  // Each case sets the old id's reported value to 0.25 and records an unanswered write of 0.75,
  // then renumbers and resubscribes. A first answer of 0.25 matches the old value and 0.75 matches
  // the write, so both give Kept; 0.5 matches neither and gives Moved.
  struct Case {
    const char* name;
    double answer;
    SubscribedValue seen;
  };
  const std::vector<Case> cases = {
      {"as before the restart", 0.25, SubscribedValue::Kept},
      {"the program's write whose echo the restart cut off", 0.75, SubscribedValue::Kept},
      {"moved while away", 0.5, SubscribedValue::Moved},
  };
  const ControlTarget target = layer_target(0);
  const Control control = control_on({target});
  go_connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
    const std::int64_t old_id = parameter_ids(target).front();
    std::uint64_t session = connection_.session_gen->load();
    note_reported_value(registry_, old_id, 0.25, session);
    registry_.echoes->record(session, {{old_id, 0.75}}, {0.25});

    testing::renumber_parameters(composition_, 1'000'000);
    auto read = read_composition(bj::serialize(composition_));
    ASSERT_TRUE(read.ok());
    run(cache_.replace_composition(std::move(read).value()));
    // fetch_add returns the value before the increment, so adding 1 gives the new session.
    session = connection_.session_gen->fetch_add(1) + 1;
    ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
    const std::int64_t new_id = parameter_ids(target).front();
    ASSERT_NE(new_id, old_id);
    EXPECT_EQ(take_subscribed_value(registry_, new_id, c.answer, session, false), c.seen);
    // A second answer in the same session is not compared with the old id again.
    EXPECT_EQ(take_subscribed_value(registry_, new_id, 0.125, session, false), SubscribedValue::Fresh)
        << "answered again in the same session";
    const RegistryIds held = run(registry_ids(registry_));
    EXPECT_FALSE(held.echoes.contains(old_id));
    EXPECT_FALSE(held.known_values.contains(old_id));
    // Drains the queue so the next case starts empty.
    sent();
  }
}

// What a subscription's answer says about a copy: a change only against a value from an earlier session.
TEST_F(SubscriptionTest, AnswersShowOnlyChangesMadeWhileAway) {
  struct Step {
    bool answer;  // else an update
    boost::json::value value;
    std::uint64_t session;
    bool moved_while_away;  // answers only
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing known before", {{true, 0.5, 1, false}}},
      {"same value after a reconnect", {{true, 0.5, 1, false}, {true, 0.5, 2, false}}},
      {"moved while away", {{true, 0.5, 1, false}, {true, 0.75, 2, true}}},
      {"moved while away, seen by an update", {{false, 0.75, 1, false}, {true, 0.5, 2, true}}},
      {"an answer never overrides what this session saw", {{true, 0.5, 1, false}, {false, 0.75, 2, false},
                                                          {true, 0.5, 2, false}}},
      {"answered twice in one session", {{true, 0.5, 1, false}, {true, 0.75, 1, false}}},
  };
  // Each case uses a fresh registry and parameter 5. In "seen by an update", 0.75 from session 1
  // against an answer of 0.5 in session 2 is a move. In "never overrides", session 2 already saw
  // 0.75 through an update, so its answer of 0.5 reports nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionRegistry registry;
    for (const Step& step : c.steps) {
      if (step.answer) {
        EXPECT_EQ(note_subscribed_value(registry, 5, step.value, step.session), step.moved_while_away);
      } else {
        note_reported_value(registry, 5, step.value, step.session);
      }
    }
  }
  SubscriptionRegistry registry;
  note_reported_value(registry, 5, 0.25, 3);
  // One entry per requested id: 0.25 for id 5, and null for id 6, which has no value.
  const std::vector<boost::json::value> known = known_values_in_session(registry, {5, 6}, 3);
  EXPECT_EQ(known, (std::vector<boost::json::value>{0.25, nullptr}));
  // A value from session 3 doesn't count in session 4.
  EXPECT_EQ(known_values_in_session(registry, {5}, 4), std::vector<boost::json::value>{nullptr});
}

}  // namespace
}  // namespace ovrel::test
