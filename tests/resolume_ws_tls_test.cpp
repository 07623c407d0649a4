/*
 * Puts a TlsFront before the fake's plain port and connects over wss. With an untrusted
 * certificate, or a trusted one issued for another host name, the connect fails with a "TLS
 * connect failed: " error before the fake accepts any WebSocket. With the front's certificate
 * trusted, messages travel in both directions.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolume/connection.h"
#include "resolume/subscriptions.h"
#include "support/connection_fixture.h"
#include "support/tls_front.h"

namespace ovrel::test {
namespace {

class WssTest : public ConnectionFixture {
 protected:
  // The front terminates TLS and forwards to the fake's port.
  WssTest() : front_(fake_.port()) {}

  std::string wss_url() const { return "wss://127.0.0.1:" + std::to_string(front_.port()) + "/api/v1"; }

  testing::TlsFront front_;
};

TEST_F(WssTest, AnUntrustedCertificateFailsTheTlsHandshake) {
  make_connection();
  Result<void> result = connect(wss_url());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("TLS connect failed: ")) << result.error().message();
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kDisconnected}));
  // Zero accepted connections show the failure happened in the TLS handshake, before any WebSocket
  // reached the fake.
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
}

TEST_F(WssTest, WithTheTestAuthorityTrustedItConnectsAndTheMonitorSeesPlaintext) {
  make_connection([&](ConnectionServices& s) { s.extra_trusted_ca_pem = {front_.certificate_pem()}; });
  ASSERT_TRUE(connect(wss_url()).ok());
  EXPECT_EQ(status_events(), (std::vector<std::string>{kConnecting, kConnected}));
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));

  OutgoingMessage message{OutgoingAction::Subscribe, 7, std::nullopt};
  EXPECT_EQ(run(send_ws_message(*connection_->ws_sender, std::move(message))), SendOutcome::Sent);
  // The fake receives the subscribe as plain JSON, so it was encrypted and decrypted on the way.
  const auto received = fake_.wait_for_message(testing::action_message("subscribe", "/parameter/by-id/7"));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, R"({"action":"subscribe","parameter":"/parameter/by-id/7"})");

  // The fake pushes its composition on connect: the monitor can only have counted it from decrypted bytes.
  EXPECT_TRUE(wait_until([&] { return connection_->broadcast_monitor->message_count() >= 1; }));
}

TEST_F(WssTest, TheHostNameMustMatchTheCertificate) {
  testing::TlsFront elsewhere(fake_.port(), "DNS:resolume.example");
  make_connection([&](ConnectionServices& s) { s.extra_trusted_ca_pem = {elsewhere.certificate_pem()}; });
  // Trusted, but issued for another name.
  Result<void> result = connect("wss://127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/v1");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message().starts_with("TLS connect failed: ")) << result.error().message();
  EXPECT_EQ(fake_.ws_connections_accepted(), 0u);
}

}  // namespace
}  // namespace ovrel::test
