/*
 * These tests cover the automatic connection at start, driven through a command harness. A fake
 * Resolume is started in the constructor, and logs are captured from debug level up. start builds
 * a fresh harness whose config names the given URL. The helpers then read or set the REST client's
 * base, ask for the status through the get_connection_status command, and check whether a
 * reconnect loop is held. Tests that try several URLs reset the harness after each case, so each
 * case begins from a newly built state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/command_harness.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using testing::CommandHarness;

// The automatic connection at start, with the configured URL given per test, and the pages' commands
// beside it.
class AutoConnectTest : public ::testing::Test {
 protected:
  AutoConnectTest() { fake_.start(); }

  void start(const std::string& url) {
    CommandHarness::Options options;
    options.resolume_url = url;
    harness_ = std::make_unique<CommandHarness>(std::move(options));
  }
  // The joined result is discarded; each test judges the outcome from logs, status, REST base and
  // the fake's counters.
  void run_auto_connect() { (void)harness_->run(harness_->start_auto_connect().join()); }

  std::string rest_base() {
    auto client = harness_->run(harness_->state()->rest_client->read());
    return client->base_url();
  }
  void set_rest_base(const std::string& base) {
    auto client = harness_->run(harness_->state()->rest_client->write());
    client->set_base_url(base);
  }
  std::string status() { return harness_->invoke("get_connection_status").json; }
  bool reconnecting() {
    auto loop = harness_->run(harness_->state()->connection.reconnect_task->lock());
    // The slot holds a value only while a reconnect loop exists. A failed automatic connect must
    // not leave one behind.
    return loop->has_value();
  }
  std::string port() const { return std::to_string(fake_.port()); }

  testing::LogCapture logs_{"debug"};
  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(AutoConnectTest, UnreachableOrEmptyAddressesLogOneWarningAndLeaveEverythingAlone) {
  struct Case {
    std::string label;
    std::string url;
    std::string named_base;
  };
  // With connections refused, the fake's own address counts as unreachable in every case below.
  fake_.refuse_connections(true);
  // The user-information case expects the log to name the base with the credentials replaced by
  // *** and the password gone. The empty URL names an empty base.
  const std::vector<Case> cases = {
      {"nothing listens", fake_.ws_url(), fake_.base_url()},
      {"user information", "ws://user:secret@127.0.0.1:" + port() + "/api/v1", "http://***@127.0.0.1:" + port()},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start(c.url);
    // The base is taken before the attempt, to prove the attempt leaves it untouched.
    const std::string before = rest_base();
    // Clearing here means only this case's warnings are counted.
    logs_.clear();
    run_auto_connect();
    const auto warnings = logs_.lines_containing(" WARN ");
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find(" WARN ovrel: auto-connect: Cannot reach Resolume at " + c.named_base +
                               ". Is 'Enable Webserver & REST API' on? ("),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
    EXPECT_EQ(status(), "\"disconnected\"");
    EXPECT_EQ(rest_base(), before);
    EXPECT_FALSE(reconnecting());
    // A failed attempt sends no event to the pages; only other delivery kinds may appear.
    for (const auto& d : harness_->outbox().deliveries()) EXPECT_NE(d.kind, Outbox::Delivery::Kind::Event) << d.name;
    harness_.reset();
  }
}

TEST_F(AutoConnectTest, ATooOldResolumeIsRecordedAnnouncedAndNotConnected) {
  fake_.set_version(7, 21, 1);
  start(fake_.ws_url());
  // A base different from the fake's, so the test can tell whether the attempt changed it.
  set_rest_base("http://127.0.0.1:9");
  run_auto_connect();
  const auto warnings = logs_.lines_containing(" WARN ovrel: auto-connect skipped: Resolume version below minimum");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("current=7.21.1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("minimum=7.22.0"), std::string::npos) << warnings[0];
  const std::string payload = R"({"current":"7.21.1","minimum":"7.22.0"})";
  EXPECT_EQ(harness_->outbox().events("ovrel:unsupported-version"), std::vector<std::string>{payload});
  EXPECT_EQ(harness_->invoke("get_last_unsupported_version").json, payload);
  EXPECT_EQ(rest_base(), "http://127.0.0.1:9");
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
}

TEST_F(AutoConnectTest, ASupportedResolumeIsConnectedWithItsBase) {
  // With or without a trailing slash, the WebSocket URL must give the same REST base.
  for (const std::string suffix : {"/api/v1", "/api/v1/"}) {
    SCOPED_TRACE(suffix);
    start("ws://127.0.0.1:" + port() + suffix);
    set_rest_base("http://127.0.0.1:9");
    run_auto_connect();
    EXPECT_EQ(status(), "\"connected\"");
    EXPECT_EQ(rest_base(), fake_.base_url());
    harness_.reset();
  }
  // Connected may be reported before the fake has counted its side of the upgrade.
  EXPECT_TRUE(fake_.wait_for_ws_accepted(2));
  // One accepted session per case, because each harness was reset after its case.
  EXPECT_EQ(fake_.ws_connections_accepted(), 2u);
}

TEST_F(AutoConnectTest, AFailedConnectPutsThePreviousBaseBack) {
  // REST answers at the derived base, but the WebSocket path is not Resolume's API.
  start("ws://127.0.0.1:" + port() + "/api/v1/api/v1/");
  set_rest_base("http://127.0.0.1:9");
  run_auto_connect();
  EXPECT_EQ(logs_.lines_containing(" WARN ovrel: failed to auto-connect to Resolume").size(), 1u);
  // The base was switched for the attempt and must be put back when the WebSocket step fails.
  EXPECT_EQ(rest_base(), "http://127.0.0.1:9");
  EXPECT_EQ(status(), "\"disconnected\"");
}

TEST_F(AutoConnectTest, ConnectPressedDuringTheVersionCheckOpensOneSession) {
  start(fake_.ws_url());
  const auto product = testing::request_to("GET", "/api/v1/product");
  // Holding the product request keeps the automatic attempt inside its version check.
  fake_.stall_rest(true, product);
  runtime::TaskHandle<void> automatic = harness_->start_auto_connect();
  ASSERT_TRUE(fake_.wait_for_requests(product, 1));
  const std::uint64_t pressed = harness_->send("connect", "{\"url\":\"" + fake_.ws_url() + "\"}");
  // A second product request shows the pressed connect has also reached the version check, so both
  // attempts are in flight together.
  ASSERT_TRUE(fake_.wait_for_requests(product, 2));
  fake_.stall_rest(false);
  (void)harness_->run(automatic.join());
  const std::optional<testing::Answer> answer = harness_->wait_answer(pressed);
  ASSERT_TRUE(answer.has_value());

  // Either attempt may win. The loser reports "Already connected or connecting": the automatic one
  // in the log, the pressed one in its answer. Each branch checks that exactly one side lost.
  const bool auto_lost = !logs_.lines_containing(" WARN ovrel: failed to auto-connect to Resolume").empty();
  if (answer->ok) {
    EXPECT_TRUE(auto_lost);
    EXPECT_NE(logs_.lines_containing("failed to auto-connect")[0].find("Already connected or connecting"),
              std::string::npos);
  } else {
    EXPECT_FALSE(auto_lost);
    EXPECT_EQ(answer->error(), "Connection: Already connected or connecting");
  }
  // Connected may be reported before the fake has counted its side of the upgrade.
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  EXPECT_EQ(fake_.ws_connections_accepted(), 1u);
  EXPECT_EQ(status(), "\"connected\"");
}

}  // namespace
}  // namespace ovrel
