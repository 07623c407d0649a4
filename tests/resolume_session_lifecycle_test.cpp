/*
 * Tests the session lifecycle: how a lost connection is detected, the reconnect loop whose delay
 * doubles from one unit up to thirty, the reachability pre-check, the minimum-version gate, the
 * post-reconnect refresh hook, disconnect from each state, and per-generation cleanup that runs
 * once. The LifecycleTest fixture installs a RefreshRecorder hook and a short delay unit and
 * captures debug logs. Results are read from log lines, status events, the generation counter and
 * the fake server's accepted-connection count. The fixture's destructor closes the connection
 * before its members go, because the hook points into the fixture.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolume/connection.h"
#include "runtime/oneshot.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"

namespace ovrel::test {
namespace {

using namespace std::chrono_literals;

// Records each recovery refresh the state worker is asked for and answers it.
struct RefreshRecorder {
  // Guards both fields, since the hook runs on the connection's executor while the test thread
  // reads and writes them.
  std::mutex mutex;
  std::vector<std::uint64_t> generations;
  // The default answer is a successful reply with no controls; nullopt leaves the request
  // unanswered.
  std::optional<RefreshReply> answer = RefreshReply(std::vector<Control>{});

  // The returned lambda captures this, so the recorder must outlive every connection task.
  RecoveryRefreshRequest hook() {
    return [this](std::uint64_t generation,
                  runtime::OneshotSender<RefreshReply> reply) -> boost::asio::awaitable<bool> {
      // The answer is copied under the lock so the reply is sent without holding the mutex.
      std::optional<RefreshReply> answer_copy;
      {
        std::lock_guard lock(mutex);
        generations.push_back(generation);
        answer_copy = answer;
      }
      // With no answer the sender is destroyed unsent, which exercises the reply-dropped path.
      if (answer_copy) reply.send(std::move(*answer_copy));
      // Returns true whether or not it answered.
      co_return true;
    };
  }
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return generations;
  }
};

// Keeps the text from "delay_secs=" to the end of each reconnect line, e.g. "delay_secs=4"; every
// matching line must contain that key, or substr throws.
std::vector<std::string> reconnect_delays(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines_containing("ws: reconnecting")) {
    out.push_back(line.substr(line.find("delay_secs=")));
  }
  return out;
}

class LifecycleTest : public ConnectionFixture {
 protected:
  // The refresh hook points into this fixture, whose members go before the base's disconnect: every
  // connection task has to end first.
  ~LifecycleTest() override {
    if (connection_) {
      // Skipped when the test never made a connection; a close that returns false is reported as a
      // failure.
      EXPECT_TRUE(run(close_connection(*connection_, app_, 5s)));
    }
  }

  // A fixture member, so the capture spans the whole test, at debug level so the ws: lines are
  // seen.
  testing::LogCapture capture_{"ovrel=debug"};
  RefreshRecorder refresh_;

  // The unit scales every back-off step: with 1000 ms, "delay_secs=1" waits about one second.
  void connect_with(std::chrono::milliseconds unit = 20ms) {
    make_connection([&](ConnectionServices& s) {
      s.reconnect_delay_unit = unit;
      s.request_recovery_refresh = refresh_.hook();
    });
    ASSERT_TRUE(connect().ok());
    ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  }

  // No reconnect loop runs, nor can one start: every attempt there was to be has been made.
  bool no_reconnect_loop() {
    // try_lock instead of awaiting, so a locked cell reads as "a loop may be running".
    auto guard = connection_->reconnect_task->try_lock();
    // True when no task is stored or the stored task has finished.
    return guard && (!(*guard)->has_value() || (**guard)->is_finished());
  }

  bool auto_reconnect() {
    // The flag lives behind an async mutex, so it is read through a coroutine.
    return run([](std::shared_ptr<runtime::AsyncMutex<bool>> cell) -> boost::asio::awaitable<bool> {
      auto guard = co_await cell->lock();
      co_return *guard;
    }(connection_->auto_reconnect));
  }
};

TEST_F(LifecycleTest, LostConnectionIsReportedOnceAndReopenedAfterOneDelayUnit) {
  connect_with();
  const std::uint64_t first = generation();
  fake_.drop_clients();

  ASSERT_TRUE(wait_until([&] { return capture_.contains("ws: reconnected successfully"); }));
  // Five events: the initial two, the Disconnected for the loss, and the reconnect's two.
  ASSERT_TRUE(wait_until([&] { return status_events().size() == 5; }));
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected, kConnecting, kConnected}));
  EXPECT_EQ(reconnect_delays(capture_), std::vector<std::string>{"delay_secs=1"});
  // Cleanup moved past the lost session, the reconnect opened the next.
  EXPECT_EQ(generation(), first + 2);
  // The initial connect's reset is still undrained, followed by one reset per later generation.
  EXPECT_EQ(drain_resets(), (std::vector<std::uint64_t>{first, first + 1, first + 2}));
  ASSERT_TRUE(wait_until([&] { return refresh_.seen().size() == 1; }));
  // The refresh is requested once, for the reconnect's generation.
  EXPECT_EQ(refresh_.seen(), std::vector<std::uint64_t>{first + 2});
  EXPECT_TRUE(wait_until([&] { return capture_.contains("ws: post-reconnect refresh succeeded"); }));
  EXPECT_EQ(fake_.ws_clients().size(), 1u);
}

TEST_F(LifecycleTest, FirstReconnectComesOneSecondAfterTheLossInRealTime) {
  // A real one-second unit so the delay can be measured on the wall clock.
  connect_with(1000ms);
  const auto lost_at = std::chrono::steady_clock::now();
  fake_.drop_clients();
  ASSERT_TRUE(fake_.wait_for_ws_clients(1, 10s));
  // The second accepted websocket connection is the reconnect.
  ASSERT_TRUE(wait_until([&] { return fake_.ws_connections_accepted() == 2; }));
  const auto took = std::chrono::steady_clock::now() - lost_at;
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(LifecycleTest, BackOffDoublesUpToThirtyWhileResolumeStaysAway) {
  connect_with(5ms);
  // Connections are refused before the drop, so every pre-check fails.
  fake_.refuse_connections(true);
  fake_.drop_clients();

  ASSERT_TRUE(wait_until([&] { return reconnect_delays(capture_).size() >= 8; }));
  const auto delays = reconnect_delays(capture_);
  // Doubling 16 would give 32; the delay is capped at 30.
  const std::vector<std::string> expected{"delay_secs=1",  "delay_secs=2",  "delay_secs=4",  "delay_secs=8",
                                          "delay_secs=16", "delay_secs=30", "delay_secs=30", "delay_secs=30"};
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 8), expected);
  const auto prechecks = capture_.lines_containing("ws: reconnect pre-check: Cannot reach Resolume at http://127.0.0.1:");
  // At least seven of the eight logged delays have already been followed by a failed pre-check.
  EXPECT_GE(prechecks.size(), 7u);
  // A pre-check that fails makes no attempt, so no status changes.
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected}));

  // Once connections are allowed, the running loop recovers by itself.
  fake_.refuse_connections(false);
  EXPECT_TRUE(wait_until([&] { return capture_.contains("ws: reconnected successfully"); }));
  EXPECT_EQ(status(), ConnectionStatus::Connected);
}

TEST_F(LifecycleTest, AnOldResolumeEndsAutomaticReconnection) {
  connect_with();
  // The fake now reports a version below the minimum, which the reconnect sees.
  fake_.set_version(7, 21, 0);
  fake_.drop_clients();

  ASSERT_TRUE(wait_until([&] { return count_events("ovrel:unsupported-version") == 1; }));
  for (const auto& event : events_->events()) {
    if (event.name == "ovrel:unsupported-version") {
      EXPECT_EQ(event.payload, R"({"current":"7.21.0","minimum":"7.22.0"})");
    }
  }
  EXPECT_TRUE(capture_.contains("ws: reconnect skipped — Resolume version below minimum current=7.21.0 minimum=7.22.0"));
  // The version gate switches automatic reconnection off.
  EXPECT_FALSE(auto_reconnect());
  // The rejected version is kept in the services under a read lock.
  const auto kept = run([](std::shared_ptr<LastUnsupportedVersion> cell)
                            -> boost::asio::awaitable<std::optional<UnsupportedVersionPayload>> {
    auto guard = co_await cell->read();
    co_return *guard;
  }(connection_->services->last_unsupported_version));
  EXPECT_EQ(kept, (UnsupportedVersionPayload{"7.21.0", "7.22.0"}));

  EXPECT_TRUE(wait_until([&] { return no_reconnect_loop(); }));
  // The loop ends after its first delay and never opens a second connection.
  EXPECT_EQ(reconnect_delays(capture_).size(), 1u);
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
  EXPECT_EQ(status(), ConnectionStatus::Disconnected);
}

// Reuses the lifecycle fixture under a separate suite name.
class DisconnectTest : public LifecycleTest {};

TEST_F(DisconnectTest, WhileConnectedClosesTheSocketAndNothingFollows) {
  connect_with();
  run(disconnect(*connection_, app_));

  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected}));
  EXPECT_TRUE(wait_until([&] { return fake_.ws_clients().empty(); }));
  EXPECT_TRUE(wait_until([] { return live_ws_session_count() == 0; }));
  // The session's tasks have ended, and with them anything they would have started.
  EXPECT_TRUE(no_reconnect_loop());
  EXPECT_FALSE(capture_.contains("ws: reconnecting"));
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
  // Disconnect also clears auto_reconnect, so nothing restarts the session.
  EXPECT_FALSE(auto_reconnect());
}

TEST_F(DisconnectTest, WhileTheReconnectLoopSleepsStopsIt) {
  // A ten-second unit keeps the loop asleep in its first delay when disconnect arrives.
  connect_with(10s);
  fake_.drop_clients();
  ASSERT_TRUE(wait_until([&] { return capture_.contains("ws: reconnecting delay_secs=1"); }));

  run(disconnect(*connection_, app_));

  // The status already was disconnected; the user still hears it.
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected, kDisconnected}));
  EXPECT_TRUE(wait_until([&] {
    auto guard = connection_->reconnect_task->try_lock();
    return guard && (!(*guard)->has_value() || (**guard)->is_finished());
  }));
  // The sleep is cut short, and no reconnect is made.
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
  EXPECT_EQ(status(), ConnectionStatus::Disconnected);
}

TEST_F(DisconnectTest, WhileIdleStillReportsDisconnected) {
  make_connection();
  run(disconnect(*connection_, app_));
  // Even an idle connection reports Disconnected.
  EXPECT_EQ(status_events(), std::vector<std::string>{kDisconnected});
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
}

TEST_F(DisconnectTest, ALateCleanupOfTheEndedSessionIsIgnored) {
  connect_with();
  const std::uint64_t session = generation();
  run(disconnect(*connection_, app_));
  // Built from the same app, connection and subscriptions that the session's tasks use for
  // cleanup.
  const ConnectionContext context(app_, *connection_, subscriptions_);
  // The generation already moved past this session, so the call is logged as stale and changes no
  // status.
  run(cleanup_session(context, session));
  EXPECT_TRUE(capture_.contains("ws: stale session cleanup ignored"));
  EXPECT_EQ(status_events().size(), 3u);
}

TEST_F(LifecycleTest, TwoEndsOfOneSessionCleanUpOnce) {
  connect_with();
  const std::uint64_t session = generation();
  const ConnectionContext context(app_, *connection_, subscriptions_);
  // As when the writer's send fails while the reader sees the end of the stream.
  auto first = runtime::spawn(runtime_.executor(), [&] { return cleanup_session(context, session); });
  auto second = runtime::spawn(runtime_.executor(), [&] { return cleanup_session(context, session); });
  (void)run(first.join());
  (void)run(second.join());

  ASSERT_TRUE(wait_until([&] { return capture_.contains("ws: reconnected successfully"); }));
  // Exactly one of the two is ignored; the other moved the generation on and started the single
  // reconnect.
  EXPECT_EQ(capture_.lines_containing("ws: stale session cleanup ignored").size(), 1u);
  EXPECT_EQ(reconnect_delays(capture_).size(), 1u);
  // The old session's tasks have ended: nothing of theirs can follow.
  ASSERT_TRUE(wait_until([] { return live_ws_session_count() == 1; }));
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected, kConnecting, kConnected}));
  EXPECT_EQ(fake_.ws_connections_accepted(), 2u);
}

TEST_F(LifecycleTest, AWriterFailureAndTheReadersEndStartOneReconnectLoop) {
  connect_with();
  // The reader stops so the 24 MiB that follow stall the writer, and the drop then makes its send
  // fail while the reader sees the stream end.
  fake_.stop_reading();
  boost::json::object big;
  big["pad"] = std::string(std::size_t{1} << 20, 'p');
  const boost::json::value padding(big);
  for (int i = 0; i < 24; ++i) {
    OutgoingMessage message{OutgoingAction::Set, i, padding};
    (void)run(send_ws_message(*connection_->ws_sender, std::move(message)));
  }
  fake_.drop_clients();

  ASSERT_TRUE(wait_until([&] { return capture_.contains("ws: reconnected successfully"); }));
  // The old session's reader and writer have both ended: neither can start another loop.
  ASSERT_TRUE(wait_until([] { return live_ws_session_count() == 1; }));
  // Both ends of the old session lead to just one reconnect loop.
  EXPECT_EQ(reconnect_delays(capture_).size(), 1u);
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected, kDisconnected, kConnecting, kConnected}));
  EXPECT_EQ(fake_.ws_clients().size(), 1u);
}

TEST_F(LifecycleTest, RefreshAnswersAreLoggedByKind) {
  // Each case pairs the reply to give with the log line it must produce.
  struct Case {
    std::optional<RefreshReply> answer;
    std::string line;
  };
  const std::vector<Case> cases{
      {RefreshReply(AppError::internal("refresh superseded by a newer session")),
       "ws: post-reconnect refresh superseded by newer session"},
      {RefreshReply(AppError::connection("HTTP error: refused")), "ws: post-reconnect refresh failed"},
      {std::nullopt, "ws: post-reconnect refresh reply dropped"},
  };
  // No connect; post_reconnect_refresh is called directly for generation 7.
  make_connection([&](ConnectionServices& s) { s.request_recovery_refresh = refresh_.hook(); });
  for (const Case& c : cases) {
    {
      std::lock_guard lock(refresh_.mutex);
      // Set under the lock that the hook reads under.
      refresh_.answer = c.answer;
    }
    run(post_reconnect_refresh(connection_->services, 7));
    EXPECT_TRUE(capture_.contains(c.line)) << c.line;
  }
  // A connection without the hook, so the refresh finds the state worker closed.
  make_connection();
  run(post_reconnect_refresh(connection_->services, 7));
  EXPECT_TRUE(capture_.contains("ws: post-reconnect refresh dropped (state worker closed)"));
}

}  // namespace
}  // namespace ovrel::test
