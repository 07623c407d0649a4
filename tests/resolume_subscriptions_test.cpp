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
  SubscriptionTest() : connection_(ConnectionServices{}) {
    testing::FakeResolume fake;  // only for its generated composition
    composition_ = fake.composition();
    auto read = read_composition(bj::serialize(composition_));
    EXPECT_TRUE(read.ok());
    run(cache_.replace_composition(std::move(read).value()));
  }

  void go_connected(std::size_t capacity = kOutgoingQueueCapacity) {
    auto channel = runtime::make_channel<OutgoingMessage>(capacity);
    queue_.emplace(std::move(channel.second));
    run(set_connected(connection_, std::move(channel.first)));
  }

  static boost::asio::awaitable<void> set_connected(const ConnectionState& c, WsSender sender) {
    {
      auto guard = co_await c.ws_sender->lock();
      *guard = std::move(sender);
    }
    auto status = co_await c.status->lock();
    *status = ConnectionStatus::Connected;
  }

  std::vector<OutgoingMessage> sent() {
    std::vector<OutgoingMessage> out;
    while (auto m = queue_->try_receive()) out.push_back(std::move(*m));
    return out;
  }

  // A layer's first effect after its Transform, as a target of a Control.
  ControlTarget layer_target(std::size_t layer) const {
    const bj::object& l = composition_.at("layers").as_array().at(layer).as_object();
    ControlTarget target;
    target.kind = ControlTargetKind::Layer;
    target.resolume_id = l.at("id").as_int64();
    target.effect_instance_id = l.at("video").at("effects").as_array().at(1).at("id").as_int64();
    target.status = ControlTargetStatus::Linked;
    return target;
  }

  std::vector<std::int64_t> parameter_ids(const ControlTarget& t) {
    std::vector<std::int64_t> ids;
    for (const std::string& path : run(cache_.effect_parameter_paths(t.kind, t.resolume_id, *t.effect_instance_id))) {
      if (auto id = run(cache_.cached_parameter_id(t.kind, t.resolume_id, *t.effect_instance_id, path))) {
        ids.push_back(*id);
      }
    }
    return ids;
  }

  Control control_on(std::vector<ControlTarget> targets) {
    Control c;
    c.id = "0b6a4c2e-1111-4222-8333-444455556666";
    c.targets = std::move(targets);
    return c;
  }

  std::size_t route_count() {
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
  std::optional<runtime::Receiver<OutgoingMessage>> queue_;
};

TEST_F(SubscriptionTest, SubscribesEveryCachedParameterInTargetAndPathOrder) {
  const ControlTarget first = layer_target(0);
  ControlTarget second = layer_target(1);
  second.status = ControlTargetStatus::EffectMissing;  // still carries its effect id
  ControlTarget without_effect = layer_target(2);
  without_effect.effect_instance_id.reset();
  const Control control = control_on({first, second, without_effect});
  std::vector<std::int64_t> expected = parameter_ids(first);
  const std::vector<std::int64_t> more = parameter_ids(second);
  expected.insert(expected.end(), more.begin(), more.end());
  ASSERT_GE(expected.size(), 4u);

  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());

  const auto messages = sent();
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messages[i], (OutgoingMessage{"subscribe", parameter_path_for_id(expected[i]), std::nullopt}));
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
  go_connected(1);

  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());

  // The first fits; every other is dropped with both warnings.
  EXPECT_EQ(subscribed(), std::set<std::string>{parameter_path_for_id(ids[0])});
  EXPECT_EQ(route_count(), ids.size());
  EXPECT_EQ(capture.lines_containing("ws: send channel full, dropping message").size(), ids.size() - 1);
  EXPECT_TRUE(capture.contains("subscription: subscribe send failed error=\"channel full\" path=/parameter/by-id/" +
                               std::to_string(ids[1])) ||
              capture.contains("subscription: subscribe send failed error=channel full path=/parameter/by-id/" +
                               std::to_string(ids[1])));

  // The next pass, with room again, sends what was missed.
  (void)sent();
  go_connected();
  ASSERT_TRUE(run(subscribe_control(connection_, registry_, cache_, control)).ok());
  EXPECT_EQ(subscribed().size(), ids.size());
}

TEST_F(SubscriptionTest, SendOutcomes) {
  OutgoingMessage message{"trigger", parameter_path_for_id(1), std::nullopt};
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
  EXPECT_EQ(messages.front(), (OutgoingMessage{"unsubscribe", parameter_path_for_id(ids.front()), std::nullopt}));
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

  run(remove_target_routes(registry_, control.id, *first.effect_instance_id));
  EXPECT_EQ(route_count(), kept);
  EXPECT_EQ(forward_count(), kept);
  EXPECT_EQ(subscribed().size(), parameter_ids(first).size() + kept);

  run(remove_control_routes(registry_, control.id));
  EXPECT_EQ(route_count(), 0u);
  EXPECT_EQ(forward_count(), 0u);
}

// Writes whose values do not matter here: only their times count.
std::vector<WrittenValue> times_only(const std::vector<std::int64_t>& ids) {
  std::vector<WrittenValue> writes;
  for (std::int64_t id : ids) writes.push_back({id, nullptr});
  return writes;
}

TEST_F(SubscriptionTest, EchoWindowAndPruning) {
  const auto t0 = std::chrono::steady_clock::now();
  run(record_recent_sets(registry_, times_only({1, 2}), t0));
  EXPECT_TRUE(run(is_echo(registry_, 1, nullptr, t0 + std::chrono::milliseconds(99))));
  EXPECT_FALSE(run(is_echo(registry_, 1, nullptr, t0 + std::chrono::milliseconds(100))));
  EXPECT_FALSE(run(is_echo(registry_, 3, nullptr, t0)));

  // 300 entries, 100 of them old: the next write prunes those first.
  SubscriptionRegistry registry;
  std::vector<std::int64_t> old_ids, fresh_ids;
  for (std::int64_t i = 0; i < 100; ++i) old_ids.push_back(i);
  for (std::int64_t i = 100; i < 300; ++i) fresh_ids.push_back(i);
  run(record_recent_sets(registry, times_only(old_ids), t0));
  run(record_recent_sets(registry, times_only(fresh_ids), t0 + std::chrono::milliseconds(150)));
  run(record_recent_sets(registry, times_only({1000}), t0 + std::chrono::milliseconds(200)));
  const std::size_t size = run([](std::shared_ptr<runtime::AsyncRwLock<SubscriptionRegistry::RecentSets>> r)
                                   -> boost::asio::awaitable<std::size_t> {
    auto guard = co_await r->read();
    co_return guard->size();
  }(registry.recent_sets));
  EXPECT_EQ(size, 201u);
}

// Echoes delayed past the window are still recognised by the value the program wrote; a value it did
// not write is a change.
TEST_F(SubscriptionTest, LateEchoesAreMatchedByValue) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  struct Update {
    boost::json::value value;
    milliseconds after;
    bool echo;
  };
  struct Case {
    const char* name;
    std::vector<boost::json::value> written;
    std::vector<Update> updates;
  };
  const std::vector<Case> cases = {
      {"echo inside the window, whatever its value", {0.25}, {{0.9, milliseconds(50), true}}},
      {"late echo of the written value", {0.25}, {{0.25, milliseconds(900), true}}},
      {"late update with another value", {0.25}, {{0.3, milliseconds(900), false}}},
      {"an echo is taken once", {0.25}, {{0.25, milliseconds(900), true}, {0.25, milliseconds(950), false}}},
      {"echoes come in order: a later one takes the older ones with it",
       {1.0, 2.0, 3.0},
       {{2.0, milliseconds(500), true}, {3.0, milliseconds(510), true}, {1.0, milliseconds(520), false}}},
      {"a change lets go of the values still waiting",
       {1.0, 2.0},
       {{7.0, milliseconds(300), false}, {2.0, milliseconds(310), false}}},
      {"inside the window nothing is a change, and nothing waiting is let go",
       {1.0, 2.0},
       {{7.0, milliseconds(50), true}, {2.0, milliseconds(310), true}}},
      {"a number handed back a little off is still the echo",
       {0.028640000000000002},
       {{0.02864, milliseconds(300), true}}},
      {"a number a person could set is not", {0.5}, {{0.5001, milliseconds(300), false}}},
      {"integers and strings match too", {7, "Add"}, {{"Add", milliseconds(300), true}, {7, milliseconds(300), false}}},
      {"a value never echoed expires", {0.25}, {{0.25, milliseconds(2500), false}}},
      {"an update without a value counts by time only", {0.25}, {{nullptr, milliseconds(150), false}}},
  };
  for (const Case& c : cases) {
    SubscriptionRegistry registry;
    std::vector<WrittenValue> writes;
    for (const auto& value : c.written) writes.push_back({5, value});
    run(record_recent_sets(registry, std::move(writes), t0));
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
      const Update& u = c.updates[i];
      EXPECT_EQ(run(is_echo(registry, 5, &u.value, t0 + u.after)), u.echo) << c.name << ", update " << i;
    }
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
  const std::vector<boost::json::value> known = known_values_in_session(registry, {5, 6}, 3);
  EXPECT_EQ(known, (std::vector<boost::json::value>{0.25, nullptr}));
  EXPECT_EQ(known_values_in_session(registry, {5}, 4), std::vector<boost::json::value>{nullptr});
}

// While Resolume is far behind, the list of values waiting for their echo stays bounded; the echoes of
// the values let go are still recognised, by count, and only until a kept value is echoed.
TEST_F(SubscriptionTest, EchoesOfValuesLetGoAreCounted) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<WrittenValue> writes;
  for (std::size_t i = 0; i < kUnechoedPerParameter + 2; ++i) writes.push_back({5, static_cast<double>(i)});
  run(record_recent_sets(registry_, std::move(writes), t0));
  auto echo = [&](double value, milliseconds after) {
    const boost::json::value v(value);
    return run(is_echo(registry_, 5, &v, t0 + after));
  };
  EXPECT_TRUE(echo(0.0, milliseconds(300))) << "first value let go";
  EXPECT_TRUE(echo(1.0, milliseconds(300))) << "second value let go";
  EXPECT_TRUE(echo(5.0, milliseconds(300)));
  EXPECT_FALSE(echo(4.0, milliseconds(300))) << "kept values older than an echoed one are gone";

  // Once the values let go are accounted for, another value is a change, and what still waits goes.
  {
    SubscriptionRegistry registry;
    std::vector<WrittenValue> writes;
    for (std::size_t i = 0; i < kUnechoedPerParameter + 2; ++i) writes.push_back({5, static_cast<double>(i)});
    run(record_recent_sets(registry, std::move(writes), t0));
    auto echo_here = [&](double value) {
      const boost::json::value v(value);
      return run(is_echo(registry, 5, &v, t0 + milliseconds(300)));
    };
    EXPECT_TRUE(echo_here(0.0));
    EXPECT_TRUE(echo_here(1.0));
    EXPECT_FALSE(echo_here(-7.0)) << "nothing else was let go";
    EXPECT_FALSE(echo_here(5.0)) << "waiting values go with a change";
  }

  // Values let go and never echoed stop counting once they would have expired.
  SubscriptionRegistry registry;
  std::vector<WrittenValue> more;
  for (std::size_t i = 0; i < kUnechoedPerParameter + 1; ++i) more.push_back({5, static_cast<double>(i)});
  run(record_recent_sets(registry, std::move(more), t0));
  const boost::json::value stranger(-7.0);
  EXPECT_FALSE(run(is_echo(registry, 5, &stranger, t0 + kUnechoedLifetime)));
}

}  // namespace
}  // namespace ovrel::test
