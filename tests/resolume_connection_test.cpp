/*
 * Tests the websocket connection layer against a fake server, a canned HTTP server and a raw
 * websocket peer. A successful connect emits the Connecting then Connected status events, advances
 * the generation counter by one and sends the upgrade to the URL's host and path. A failed connect
 * ends Disconnected with a Connection error whose text begins with a known prefix. Outgoing
 * messages pass through send_ws_message into a bounded queue that a writer task drains. The tests
 * check frame shape, key order, ordering, refusal when the queue is full, and the dropping of
 * queued messages on disconnect. Each fixture builds an idle connection in its constructor, and
 * the test then calls connect itself.
 */
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resolume/connection.h"
#include "resolume/subscriptions.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"
#include "support/raw_peers.h"

namespace ovrel::test {
namespace {

using namespace std::chrono_literals;
using testing::action_message;

class ConnectTest : public ConnectionFixture {
 protected:
  // Only builds the connection; the test decides when and where to connect.
  ConnectTest() { make_connection(); }
};

TEST_F(ConnectTest, ConnectReportsConnectingThenConnectedAndStartsANewGeneration) {
  // Captured first so the test can assert exactly one increment.
  const std::uint64_t before = generation();
  ASSERT_TRUE(connect().ok());

  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected}));
  EXPECT_EQ(status(), ConnectionStatus::Connected);
  EXPECT_EQ(generation(), before + 1);
  // The upgrade request is recorded asynchronously by the fake, so the test waits for the client
  // before looking it up.
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  const auto upgrade = fake_.wait_for_request([](const testing::RecordedRequest& r) { return r.websocket_upgrade; });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->header("Host"), "127.0.0.1:" + std::to_string(fake_.port()));
  EXPECT_EQ(upgrade->target, "/api/v1");
  // Exactly one reset is reported, and it is for the new generation.
  EXPECT_EQ(drain_resets(), std::vector<std::uint64_t>{before + 1});
}

TEST_F(ConnectTest, UserInformationInTheUrlIsNeitherSentNorLogged) {
  testing::LogCapture capture("ovrel=debug");
  // The URL embeds user information that connect must strip before the handshake.
  ASSERT_TRUE(connect("ws://operator:s3cr3t@127.0.0.1:" + std::to_string(fake_.port()) + "/api/v1").ok());
  const auto upgrade = fake_.wait_for_request([](const testing::RecordedRequest& r) { return r.websocket_upgrade; });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->header("Host"), "127.0.0.1:" + std::to_string(fake_.port()));
  // No Authorization header is derived from the user information.
  EXPECT_TRUE(upgrade->header("Authorization").empty());
  EXPECT_TRUE(capture.contains("ws: attempting connection"));
  // Every captured line is checked, down to debug level, and the offending line is printed on
  // failure.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

TEST_F(ConnectTest, SecondStartWhileConnectedIsRefusedAndChangesNothing) {
  ASSERT_TRUE(connect().ok());
  const std::uint64_t gen = generation();
  const auto events_before = events_->events();

  // A different URL, so the test can also show that the stored URL is not overwritten.
  Result<void> again = connect("ws://127.0.0.1:1/elsewhere");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Connection: Already connected or connecting");
  // Not even a Connecting status is emitted for the refused attempt.
  EXPECT_EQ(events_->events(), events_before);
  EXPECT_EQ(generation(), gen);
  EXPECT_EQ(status(), ConnectionStatus::Connected);
  // ws_url sits behind an async mutex, so reading it takes a coroutine run on the fixture's
  // executor.
  const auto stored = run([](std::shared_ptr<runtime::AsyncMutex<std::optional<std::string>>> cell)
                              -> boost::asio::awaitable<std::optional<std::string>> {
    auto guard = co_await cell->lock();
    co_return *guard;
  }(connection_->ws_url));
  EXPECT_EQ(stored, fake_.ws_url());
}

// One row of the parameterised failure table.
struct FailureCase {
  const char* name;
  // Sets up the fault, returns the URL to connect to.
  std::function<std::string(testing::FakeResolume&, std::unique_ptr<testing::CannedHttpServer>&)> url;
  // Matched with starts_with; the text after the prefix is not checked.
  std::string error_prefix;
};

// Lets gtest print the case name in failure output instead of the raw struct bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectFailureTest : public ConnectionFixture, public ::testing::WithParamInterface<FailureCase> {
 protected:
  ConnectFailureTest() { make_connection(); }
  // Owned by the fixture so a canned server created by a case lambda stays alive for the whole
  // connect attempt.
  std::unique_ptr<testing::CannedHttpServer> canned_;
};

TEST_P(ConnectFailureTest, EndsDisconnectedWithTheErrorText) {
  // The lambda arms the fault before anything is measured.
  const std::string url = GetParam().url(fake_, canned_);
  const std::uint64_t before = generation();

  Result<void> result = connect(url);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AppError::Kind::Connection);
  EXPECT_TRUE(result.error().message().starts_with(GetParam().error_prefix)) << result.error().message();
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kDisconnected}));
  EXPECT_EQ(status(), ConnectionStatus::Disconnected);
  // A failed attempt still consumes a generation, but no reset is reported because no session was
  // opened.
  EXPECT_EQ(generation(), before + 1);
  EXPECT_TRUE(drain_resets().empty());
  EXPECT_EQ(live_ws_session_count(), 0u);

  // Not taken for a connection still under way.
  fake_.refuse_connections(false);
  // refuse_connections is turned off first because the refused_port row leaves it on.
  EXPECT_TRUE(connect().ok());
}

// The name generator uses each case's name, so a run shows up as e.g.
// Table/ConnectFailureTest.EndsDisconnectedWithTheErrorText/refused_port.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailureTest,
    ::testing::Values(
        FailureCase{"refused_port",
                    [](testing::FakeResolume& fake, auto&) {
                      // TCP itself fails, so the error comes from the TCP stage.
                      fake.refuse_connections(true);
                      return fake.ws_url();
                    },
                    "TCP connect failed: "},
        FailureCase{"upgrade_answered_200",
                    [](testing::FakeResolume&, std::unique_ptr<testing::CannedHttpServer>& canned) {
                      // The canned server answers 200 rather than switching protocols, so TCP
                      // succeeds and the upgrade fails.
                      canned = std::make_unique<testing::CannedHttpServer>(
                          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
                      return "ws://127.0.0.1:" + std::to_string(canned->port()) + "/api/v1";
                    },
                    "Connection failed: "},
        FailureCase{"unparsable_url", [](testing::FakeResolume&, auto&) { return std::string("not a url"); },
                    "Invalid websocket URL: "},
        FailureCase{"url_without_host", [](testing::FakeResolume&, auto&) { return std::string("ws:///api/v1"); },
                    "WebSocket URL missing host"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, SilentServerTimesOutAfterFiveSeconds) {
  // The fake accepts TCP but never answers the handshake.
  fake_.stall_ws_handshake(true);
  const auto started = std::chrono::steady_clock::now();
  Result<void> result = connect();
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Connection timed out (5s)");
  // The lower bound proves the timeout is not shorter than five seconds; the upper bound leaves
  // 1.5 s of slack.
  EXPECT_GE(took, 5000ms);
  EXPECT_LT(took, 6500ms);
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kDisconnected}));
}

// --- Outgoing messages --------------------------------------------------------------------------------

boost::asio::awaitable<SendOutcome> send(const ConnectionState& connection, OutgoingAction action, std::int64_t id,
                                         std::optional<boost::json::value> value = std::nullopt) {
  // Builds the message and hands it to the session's sender cell; Sent means the message was
  // accepted, not that it was written.
  OutgoingMessage message{action, id, std::move(value)};
  const SendOutcome outcome = co_await send_ws_message(*connection.ws_sender, std::move(message));
  co_return outcome;
}

class WireTest : public ConnectionFixture {
 protected:
  WireTest() { make_connection(); }
};

TEST_F(WireTest, EachMessageIsOneTextFrameWithKeysInOrder) {
  // The raw peer records frames unparsed, so the fin, opcode and mask bits can be checked.
  testing::RawWsPeer peer;
  ASSERT_TRUE(connect(peer.ws_url()).ok());

  EXPECT_EQ(run(send(*connection_, OutgoingAction::Set, 42, boost::json::value(0.5))), SendOutcome::Sent);
  EXPECT_EQ(run(send(*connection_, OutgoingAction::Subscribe, 43)), SendOutcome::Sent);
  EXPECT_EQ(run(send(*connection_, OutgoingAction::Trigger, 44)), SendOutcome::Sent);
  boost::json::object big;
  // A 200000-character payload must still arrive as a single frame with fin set.
  big["text"] = std::string(200000, 'x');
  EXPECT_EQ(run(send(*connection_, OutgoingAction::Set, 45, boost::json::value(big))), SendOutcome::Sent);

  ASSERT_TRUE(peer.wait_for_frames(4));
  const auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& frame : frames) {
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, 1);  // text
    // Frames from a client must be masked under the websocket protocol.
    EXPECT_TRUE(frame.masked);
  }
  // Keys come in the order action, parameter, value, and the parameter path is built from the id.
  EXPECT_EQ(frames[0].payload, R"({"action":"set","parameter":"/parameter/by-id/42","value":0.5})");
  EXPECT_EQ(frames[1].payload, R"({"action":"subscribe","parameter":"/parameter/by-id/43"})");
  EXPECT_EQ(frames[2].payload, R"({"action":"trigger","parameter":"/parameter/by-id/44"})");
  // Compares sizes instead of 200 KB of text: the template with empty text plus the 200000 x
  // characters.
  EXPECT_EQ(frames[3].payload.size(), 200000 + std::string(R"({"action":"set","parameter":"/parameter/by-id/45","value":{"text":""}})").size());
}

TEST_F(WireTest, AThousandQueuedMessagesArriveInOrder) {
  ASSERT_TRUE(connect().ok());
  for (int i = 0; i < 1000; ++i) {
    // Each send is awaited before the next, so the queue order is the loop order.
    ASSERT_EQ(run(send(*connection_, OutgoingAction::Set, i, boost::json::value(i))), SendOutcome::Sent);
  }
  ASSERT_TRUE(fake_.wait_for_messages(1000));
  const auto messages = fake_.messages();
  ASSERT_EQ(messages.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    // Doubled braces are literal in fmt; for i = 3 the expected text is
    // {"action":"set","parameter":"/parameter/by-id/3","value":3}.
    EXPECT_EQ(messages[i].data, fmt::format(R"({{"action":"set","parameter":"/parameter/by-id/{}","value":{}}})", i, i));
  }
}

TEST_F(WireTest, WithoutASessionTheMessageIsNotConnected) {
  // Before any connect the sender cell is empty.
  EXPECT_EQ(run(send(*connection_, OutgoingAction::Set, 1, boost::json::value(1))), SendOutcome::NotConnected);
  ASSERT_TRUE(connect().ok());
  run(disconnect(*connection_, app_));
  // After disconnect the sender is gone again.
  EXPECT_EQ(run(send(*connection_, OutgoingAction::Set, 1, boost::json::value(1))), SendOutcome::NotConnected);
}

TEST_F(WireTest, AFullQueueRefusesWithoutWaitingAndLosesNothingItAccepted) {
  testing::LogCapture capture("ovrel=warn");
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  // The fake stops reading, so the socket buffers fill up and the writer blocks.
  fake_.stop_reading();
  // More than the socket buffers hold, so the writer gets stuck and the queue fills behind it.
  constexpr std::size_t kBig = 48;
  boost::json::object big;
  // Each message carries 1 MiB, 48 MiB in all.
  big["pad"] = std::string(std::size_t{1} << 20, 'p');
  const boost::json::value padding(big);
  for (std::size_t i = 0; i < kBig; ++i) {
    ASSERT_EQ(run(send(*connection_, OutgoingAction::Set, static_cast<std::int64_t>(i), padding)), SendOutcome::Sent);
  }
  std::size_t sent = kBig;
  SendOutcome outcome = SendOutcome::Sent;
  // The bound of three capacities stops the loop if the queue never fills.
  while (sent < 3 * kOutgoingQueueCapacity) {
    // Small trigger messages, so only their number matters.
    outcome = run(send(*connection_, OutgoingAction::Trigger, static_cast<std::int64_t>(sent)));
    if (outcome != SendOutcome::Sent) break;
    ++sent;
  }
  EXPECT_EQ(outcome, SendOutcome::QueueFull);
  // The queue holds 4096; the writer took out only what reached the socket before it stalled.
  EXPECT_GT(sent, kOutgoingQueueCapacity);
  // At most the kBig large messages can have left the queue before the writer stalled.
  EXPECT_LE(sent, kOutgoingQueueCapacity + kBig);
  // Nothing it accepted is dropped, and no line says otherwise.
  EXPECT_EQ(capture.lines_containing("dropping").size(), 0u);

  // Every message that was accepted must now arrive; 30 s allows for the roughly 48 MiB backlog.
  fake_.resume_reading();
  EXPECT_TRUE(fake_.wait_for_messages(sent, 30s));
  EXPECT_EQ(fake_.messages().size(), sent);
}

TEST_F(WireTest, AClosedQueueIsDrainedByAWriterThatWasNotAborted) {
  testing::LogCapture capture("ovrel=debug");
  ASSERT_TRUE(connect().ok());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(run(send(*connection_, OutgoingAction::Trigger, i)), SendOutcome::Sent);
  // Drop the sending half alone, as a session end does before its tasks are aborted.
  run([](std::shared_ptr<WsSenderCell> cell) -> boost::asio::awaitable<void> {
    // Clears the sender under its lock, which closes the sending side while the writer task keeps
    // running.
    auto guard = co_await cell->lock();
    guard->reset();
  }(connection_->ws_sender));

  ASSERT_TRUE(fake_.wait_for_messages(50));
  // The writer ends on its own, without a wire error, once the remaining 50 messages have gone
  // out.
  EXPECT_TRUE(wait_until([&] { return capture.contains("ws: writer task ended wire_error=false"); }));
  // No cleanup is logged as stale and the status stays Connected, so a clean writer exit does not
  // end the session.
  EXPECT_FALSE(capture.contains("ws: stale session cleanup ignored"));
  EXPECT_EQ(status(), ConnectionStatus::Connected);
}

TEST_F(WireTest, DisconnectDropsWhatIsStillQueued) {
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  fake_.stop_reading();
  boost::json::object big;
  big["pad"] = std::string(64 * 1024, 'p');
  const boost::json::value padding(big);
  // The outcomes are ignored; what matters is that messages are still queued when disconnect runs.
  for (int i = 0; i < 200; ++i) (void)run(send(*connection_, OutgoingAction::Set, i, padding));
  run(disconnect(*connection_, app_));
  fake_.resume_reading();
  ASSERT_TRUE(wait_until([&] { return fake_.ws_clients().empty(); }));
  // Fewer than 200 arrive, because whatever was still queued is discarded.
  EXPECT_LT(fake_.messages().size(), 200u);
  // The session objects are released as well.
  EXPECT_TRUE(wait_until([] { return live_ws_session_count() == 0; }));
}

}  // namespace
}  // namespace ovrel::test
