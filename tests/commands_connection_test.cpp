/*
 * Exercises the connection rows against two fake Resolume servers: the harness starts pointed at
 * fake_, and other_ serves as a second address to connect to or probe. Helpers read and write the
 * shared state by running a guard's read() or write() on the harness runtime. The tests check that
 * a live connection refuses a second connect, that a failed version gate or WebSocket handshake
 * leaves the REST base and status as they were, that check_connection only probes, and that a
 * stalled REST request does not block connect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/command_harness.h"
#include "support/fake_resolume.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using testing::Answer;
using testing::CommandHarness;

// Writes text as a quoted JSON string, so a URL containing quotes or backslashes stays valid
// inside connect_args.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The harness set up for Resolume `fake_`, with a second Resolume at hand.
class ConnectionCommandsTest : public ::testing::Test {
 protected:
  ConnectionCommandsTest() {
    fake_.start();
    other_.start();
    CommandHarness::Options options;
    options.resolume_url = fake_.ws_url();
    harness_ = std::make_unique<CommandHarness>(std::move(options));
  }

  // Reads the shared REST client's base URL under its read guard; this is the http form, which the
  // test compares with the fake's base_url().
  std::string rest_base() {
    auto client = harness_->run(harness_->state()->rest_client->read());
    return client->base_url();
  }
  // Copies the stored optional out, so the guard is released when this returns.
  std::optional<UnsupportedVersionPayload> last_unsupported() {
    auto last = harness_->run(harness_->state()->last_unsupported_version->read());
    return *last;
  }
  // The write guard is held only for the assignment and released when last goes out of scope.
  void set_last_unsupported(std::optional<UnsupportedVersionPayload> payload) {
    auto last = harness_->run(harness_->state()->last_unsupported_version->write());
    *last = std::move(payload);
  }
  std::string status() { return harness_->invoke("get_connection_status").json; }
  static std::string connect_args(const std::string& url) { return "{\"url\":" + json_text(url) + "}"; }

  testing::TempHome home_;
  testing::FakeResolume fake_;
  testing::FakeResolume other_;
  std::unique_ptr<CommandHarness> harness_;
};

// The first connect answers null and the status becomes "connected".
TEST_F(ConnectionCommandsTest, ConnectsAndRefusesASecondConnect) {
  EXPECT_EQ(status(), "\"disconnected\"");
  const Answer first = harness_->invoke("connect", connect_args(fake_.ws_url()));
  EXPECT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, "null");
  EXPECT_EQ(status(), "\"connected\"");
  // The answer may leave before the fake has counted its side of the upgrade.
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));

  // Clearing both records makes other_.requests() count only what the second connect sends.
  fake_.clear_records();
  other_.clear_records();
  const Answer second = harness_->invoke("connect", connect_args(other_.ws_url()));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error(), "Connection: Already connected or connecting");
  EXPECT_TRUE(other_.requests().empty());
  // The refused connect leaves the REST client on the first server and opens no second WebSocket.
  EXPECT_EQ(rest_base(), fake_.base_url());
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
}

// An earlier notice is stored first, so the test can show that no failed attempt replaces it, not
// even the "too old" one that reports 7.21.3.
TEST_F(ConnectionCommandsTest, AFailedVersionGateChangesNothing) {
  const UnsupportedVersionPayload earlier{"7.20.0", "7.22.0"};
  set_last_unsupported(earlier);
  const std::string before = rest_base();
  // With other_ refusing connections, nothing answers at its address.
  other_.refuse_connections(true);
  const std::string refused_base = other_.base_url();
  const std::string port = std::to_string(other_.port());
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string url;
    std::string expected;  // the whole text, or its beginning when it ends in "("
  };
  // User information in the URL is shown as *** in the text, and the password never appears. A
  // product body without version numbers is read as 0.0.0.
  const std::vector<Case> cases = {
      {"nothing listens", [] {}, other_.ws_url(),
       "Cannot reach Resolume at " + refused_base + ". Is 'Enable Webserver & REST API' on? (Connection: HTTP error: "},
      {"user information is masked", [] {}, "ws://user:secret@127.0.0.1:" + port + "/api/v1",
       "Cannot reach Resolume at http://***@127.0.0.1:" + port + ". Is 'Enable Webserver & REST API' on? ("},
      {"too old", [this] { fake_.set_version(7, 21, 3); }, fake_.ws_url(),
       "UNSUPPORTED_VERSION: Resolume 7.21.3 is not supported. Ovrel requires Resolume 7.22.0 or later."},
      {"no version numbers", [this] { fake_.set_product_body(R"({"name":"Arena"})"); }, fake_.ws_url(),
       "UNSUPPORTED_VERSION: Resolume 0.0.0 is not supported. Ovrel requires Resolume 7.22.0 or later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The arrangements change fake_ and are not undone, so the later cases run against an already
    // altered fake.
    c.arrange();
    const Answer answer = harness_->invoke("connect", connect_args(c.url));
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.error();
    // When the expected text ends in "(" or ": ", only that prefix and the closing ")" are
    // checked; the error text in between is not fixed by the test.
    if (c.expected.ends_with("(") || c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
      EXPECT_TRUE(text.ends_with(")")) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(rest_base(), before);
    EXPECT_EQ(last_unsupported(), earlier);
    EXPECT_EQ(status(), "\"disconnected\"");
  }
  // No attempt emitted a connection-changed or unsupported-version event, and fake_ accepted no
  // WebSocket.
  EXPECT_TRUE(harness_->outbox().events("ovrel:connection-changed").empty());
  EXPECT_TRUE(harness_->outbox().events("ovrel:unsupported-version").empty());
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
}

// REST at other_ answers and the version check passes, but the doubled API path makes the
// WebSocket handshake fail. The REST base is restored and the stored notice is cleared.
TEST_F(ConnectionCommandsTest, AFailedWebSocketPutsThePreviousBaseBack) {
  const std::string before = rest_base();
  // Resolume answers REST, but the WebSocket path it is given is not its API, so the handshake fails.
  for (const std::string suffix : {"/api/v1/api/v1", "/api/v1/api/v1/"}) {
    // Both suffixes, with and without a trailing slash, must fail the same way.
    SCOPED_TRACE(suffix);
    set_last_unsupported(UnsupportedVersionPayload{"7.21.0", "7.22.0"});
    const std::string url = "ws://127.0.0.1:" + std::to_string(other_.port()) + suffix;
    const Answer answer = harness_->invoke("connect", connect_args(url));
    ASSERT_FALSE(answer.ok);
    EXPECT_TRUE(answer.error().starts_with("Connection: ")) << answer.error();
    EXPECT_EQ(rest_base(), before);
    // The version check passed, so the old notice is gone even though the connection failed.
    EXPECT_EQ(harness_->invoke("get_last_unsupported_version").json, "null");
    EXPECT_EQ(status(), "\"disconnected\"");
  }
  // Each attempt emits a "connecting" and then a "disconnected" event, so the two suffixes give
  // four events in that order.
  EXPECT_EQ(harness_->outbox().events("ovrel:connection-changed"),
            (std::vector<std::string>{R"({"status":"connecting"})", R"({"status":"disconnected"})",
                                      R"({"status":"connecting"})", R"({"status":"disconnected"})"}));
}

// check_connection probes another address while the live connection stays on fake_ and its status
// is unchanged.
TEST_F(ConnectionCommandsTest, CheckConnectionTouchesNothing) {
  ASSERT_TRUE(harness_->invoke("connect", connect_args(fake_.ws_url())).ok);
  // The answer may leave before the fake has counted its side of the upgrade.
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  other_.set_version(7, 30, 1, 4242);
  const Answer other = harness_->invoke("check_connection", connect_args(other_.ws_url()));
  EXPECT_TRUE(other.ok);
  EXPECT_EQ(other.json, R"({"name":"Arena","major":7,"minor":30,"micro":1,"revision":4242})");
  EXPECT_EQ(rest_base(), fake_.base_url());
  EXPECT_EQ(status(), "\"connected\"");

  // Missing version numbers come back as nulls here, not as 0.0.0 as in the connect refusal.
  other_.set_product_body(R"({"name":"Avenue"})");
  const Answer bare = harness_->invoke("check_connection", connect_args(other_.ws_url()));
  EXPECT_EQ(bare.json, R"({"name":"Avenue","major":null,"minor":null,"micro":null,"revision":null})");

  other_.refuse_connections(true);
  const Answer refused = harness_->invoke("check_connection", connect_args(other_.ws_url()));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error().starts_with("Cannot reach Resolume at " + other_.base_url() + ". Is ")) << refused.error();
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
  // The two connection-changed events come from the initial connect; the probes added none.
  EXPECT_EQ(harness_->outbox().events("ovrel:connection-changed").size(), 2u);
}

TEST_F(ConnectionCommandsTest, ReadsBroadcastStateAndTheLastUnsupportedVersion) {
  {
    // The write guard is released at the end of the braces, before the command reads the state.
    auto tracker = harness_->run(harness_->state()->connection.broadcast_state->write());
    tracker->processing_id = 7;
    tracker->processing_started_at_ms = 1700000000123;
  }
  harness_->state()->connection.session_gen->store(5);
  // Setting processing_id alone gives phase "processing", is_processing true and
  // active_broadcast_id 7; session_gen comes from the atomic stored above.
  EXPECT_EQ(harness_->invoke("get_broadcast_state").json,
            R"({"phase":"processing","is_receiving":false,"is_processing":true,"receive_started_at_ms":null,)"
            R"("processing_started_at_ms":1700000000123,"active_broadcast_id":7,"session_gen":5})");

  EXPECT_EQ(harness_->invoke("get_last_unsupported_version").json, "null");
  set_last_unsupported(UnsupportedVersionPayload{"7.21.1", "7.22.0"});
  // Reading the notice twice returns it both times, so reading it does not clear it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(harness_->invoke("get_last_unsupported_version").json, R"({"current":"7.21.1","minimum":"7.22.0"})");
  }
}

// The effects request stays open on fake_ while connect moves the REST client to other_.
TEST_F(ConnectionCommandsTest, AStalledCatalogueHoldsNeitherConnectNorItsOwnAnswer) {
  fake_.stall_rest(true, testing::request_to("GET", "/api/v1/effects"));
  const std::uint64_t effects = harness_->send("get_available_effects");
  ASSERT_TRUE(fake_.wait_for_request(testing::request_to("GET", "/api/v1/effects")).has_value());

  const Answer connected = harness_->invoke("connect", connect_args(other_.ws_url()));
  EXPECT_TRUE(connected.ok) << connected.json;
  EXPECT_EQ(rest_base(), other_.base_url());
  // The catalogue call is still unanswered when connect returns, so it did not hold connect back.
  EXPECT_FALSE(harness_->outbox().answer(effects).has_value());

  // Once the stall is lifted, the suspended call finishes and answers a list of effects.
  fake_.stall_rest(false);
  const std::optional<Answer> catalogue = harness_->wait_answer(effects);
  ASSERT_TRUE(catalogue.has_value());
  EXPECT_TRUE(catalogue->ok) << catalogue->json;
  EXPECT_TRUE(catalogue->json.starts_with(R"([{"uri":"effect:///video/)")) << catalogue->json;
}

}  // namespace
}  // namespace ovrel
