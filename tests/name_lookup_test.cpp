#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/json/value.hpp>

#include "resolume/connection.h"
#include "resolume/name_lookup.h"
#include "resolume/rest.h"
#include "runtime/task.h"
#include "support/connection_fixture.h"
#include "support/ipv6_front.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"

namespace ovrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A name server on loopback that takes every query and answers none until asked to; lookups go to it while
// it lives.
class SilentNameServer {
 public:
  SilentNameServer() { set_lookup_name_server(socket_.local_endpoint()); }
  // A lookup left asking it would still be inside the C library, holding the resolver's buffers, when the
  // process ends; the leak check would see them.
  ~SilentNameServer() {
    set_lookup_name_server(std::nullopt);
    answer_until_no_lookup_is_left(kAbandonedLookupsEnd);
  }

  // Answers every query it holds, and each one after, that the name does not exist, until no lookup's thread
  // is left or `limit` has passed; whether none is left.
  bool answer_until_no_lookup_is_left(Clock::duration limit) {
    const auto until = Clock::now() + limit;
    socket_.non_blocking(true);
    std::array<std::uint8_t, 512> query{};
    while (lookups_in_flight() > 0) {
      if (Clock::now() > until) return false;
      asio::ip::udp::endpoint asker;
      boost::system::error_code ec;
      const std::size_t size = socket_.receive_from(asio::buffer(query), asker, 0, ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return false;
      const std::vector<std::uint8_t> reply = no_such_name(std::span(query.data(), size));
      if (!reply.empty()) socket_.send_to(asio::buffer(reply), asker, 0, ec);
    }
    return true;
  }

  // Once answered, a lookup ends at once; the bound only keeps a broken resolver from holding the test.
  static constexpr Clock::duration kAbandonedLookupsEnd = 30s;

 private:
  // The reply to `query` that its name does not exist: its header and question, marked as an answer
  // (RFC 1035, 4.1); empty when the query is cut short.
  static std::vector<std::uint8_t> no_such_name(std::span<const std::uint8_t> query) {
    constexpr std::size_t kHeaderSize = 12;
    std::size_t end = kHeaderSize;
    while (end < query.size() && query[end] != 0) end += 1 + query[end];
    end += 1 + 4;  // the name's final empty label, then its type and class
    if (end > query.size()) return {};
    std::vector<std::uint8_t> reply(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(end));
    reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));  // a response, with the query's opcode and RD
    reply[3] = 0x80 | 3;                                              // recursion available, NXDOMAIN
    std::fill(reply.begin() + 6, reply.begin() + kHeaderSize, 0);     // no answer, authority or extra records
    return reply;
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_{io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

std::string describe(const LookupOutcome& outcome) {
  if (std::holds_alternative<LookupTimedOut>(outcome)) return "timed out";
  if (const auto* failed = std::get_if<LookupFailed>(&outcome)) return "failed: " + failed->message;
  std::string text;
  for (const auto& endpoint : std::get<0>(outcome)) {
    text += (text.empty() ? "" : " ") + fmt::format("{}", endpoint.address().to_string()) + "@" +
            std::to_string(endpoint.port());
  }
  return text;
}

class NameLookup : public test::RuntimeFixture {};

TEST_F(NameLookup, AddressesNeedNoLookupAndNamesGoToTheSystem) {
  struct Case {
    std::string host;
    std::string expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1@8080"},
      {"::1", "::1@8080"},
      {"localhost", "127.0.0.1@8080"},
  };
  for (const auto& c : cases) {
    LookupOutcome outcome = run(lookup_host(c.host, "8080", Clock::now() + 5s));
    EXPECT_NE(describe(outcome).find(c.expected), std::string::npos) << c.host << ": " << describe(outcome);
  }
}

// Each kind of request that names Resolume by host name, with its deadline and the error it must end in.
struct DeadlineCase {
  std::string what;
  std::chrono::milliseconds deadline;
  std::string error;
};

class SilentDns : public test::RuntimeFixture {
 protected:
  static constexpr std::string_view kHost = "resolume.ovrel.test";

  // Runs `make()` as a task; the time it took and the error text it ended with.
  struct Outcome {
    Clock::duration took{};
    std::string error;
  };
  using Call = std::function<asio::awaitable<std::string>()>;
  runtime::TaskHandle<Outcome> start(Call call) {
    return runtime::spawn(runtime_.executor(), [call = std::move(call)]() -> asio::awaitable<Outcome> {
      const auto began = Clock::now();
      std::string error = co_await call();
      co_return Outcome{Clock::now() - began, std::move(error)};
    });
  }

  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::vector<ConnectionState> connections_;
  SilentNameServer dns_;
};

TEST_F(SilentDns, EveryDeadlineCoversTheLookupAlsoTenCallsAtOnce) {
  const std::string base = fmt::format("http://{}:8080", kHost);
  const std::string ws = fmt::format("ws://{}:8080/api/v1", kHost);
  const DeadlineCase cases[] = {
      {"product read", kProductTimeout,
       fmt::format("Connection: HTTP error: error sending request for url ({}/api/v1/product): operation timed out",
                   base)},
      {"REST write", kRequestTimeout,
       fmt::format("Connection: HTTP error: error sending request for url ({}/api/v1/parameter/by-id/7): "
                   "operation timed out",
                   base)},
      {"connect", std::chrono::milliseconds(5000), "Connection: Connection timed out (5s)"},
  };
  constexpr int kAtOnce = 10;

  RestClient client(base);
  for (int i = 0; i < kAtOnce; ++i) {
    ConnectionServices services;
    services.executor = runtime_.executor();
    connections_.emplace_back(std::move(services));
  }
  std::vector<std::pair<const DeadlineCase*, runtime::TaskHandle<Outcome>>> calls;
  for (int i = 0; i < kAtOnce; ++i) {
    calls.emplace_back(&cases[0], start([&client]() -> asio::awaitable<std::string> {
                         Result<ProductInfo> product = co_await get_product_info(client);
                         co_return product ? "succeeded" : product.error().display();
                       }));
    calls.emplace_back(&cases[1], start([&client]() -> asio::awaitable<std::string> {
                         const boost::json::value value(0.5);
                         Result<void> put = co_await put_parameter(client, 7, value);
                         co_return put ? "succeeded" : put.error().display();
                       }));
    calls.emplace_back(&cases[2], start([this, ws, &connection = connections_[i]]() -> asio::awaitable<std::string> {
                         AppHandle app{events_, nullptr};
                         auto subscriptions = std::make_shared<SubscriptionRegistry>();
                         Result<void> opened = co_await start_connection(ws, connection, app, subscriptions);
                         co_return opened ? "succeeded" : opened.error().display();
                       }));
  }

  for (auto& [c, task] : calls) {
    Result<Outcome> outcome = run(task.join());
    ASSERT_TRUE(outcome.ok()) << c->what;
    EXPECT_EQ(outcome->error, c->error) << c->what;
    // Ended by its own deadline, not by an answer, and not held past it by the lookup.
    EXPECT_GE(outcome->took, c->deadline) << c->what;
    EXPECT_LE(outcome->took, c->deadline + 1000ms) << c->what;
  }
  // The lookups were left behind, not waited for: the resolver is still asking the silent server.
  EXPECT_GT(lookups_in_flight(), 0u);
  // Answered at last, they end, and their answers go to no one.
  EXPECT_TRUE(dns_.answer_until_no_lookup_is_left(SilentNameServer::kAbandonedLookupsEnd));
}

class Ipv6Loopback : public test::ConnectionFixture {
 protected:
  testing::Ipv6Front front_{fake_.port()};
  std::string authority() const { return fmt::format("[::1]:{}", front_.port()); }
};

TEST_F(Ipv6Loopback, RestAndWebSocketReachTheFakeWithTheBracketsInTheHostHeader) {
  RestClient client("http://" + authority());
  Result<ProductInfo> product = run(get_product_info(client));
  ASSERT_TRUE(product.ok()) << product.error().display();
  auto rest = fake_.wait_for_request(testing::request_to("GET", "/api/v1/product"));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->header("Host"), authority());

  make_connection();
  Result<void> connected = connect("ws://" + authority() + "/api/v1");
  ASSERT_TRUE(connected.ok()) << connected.error().display();
  EXPECT_EQ(status(), ConnectionStatus::Connected);
  auto upgrade = fake_.wait_for_request([](const testing::RecordedRequest& r) { return r.websocket_upgrade; });
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->header("Host"), authority());
}

}  // namespace
}  // namespace ovrel
