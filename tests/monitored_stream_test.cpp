/*
 * Runs a Boost.Beast WebSocket client whose next layer is a MonitoredStream against a local
 * one-connection server, then checks both the messages read and what the BroadcastMonitor recorded
 * about them. The server thread sends a large composition split over three frames, then two short
 * messages in a single TCP write. The client reads three messages, takes each one's info from the
 * monitor by ordinal, and closes. Events sent through the channel are drained after the run, and a
 * never-run coroutine keeps the TLS form compiling.
 */
#include "resolume/monitored_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/channel.h"
#include "support/runtime_fixture.h"
#include "support/ws_frames.h"

namespace ovrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Event = BroadcastMonitorEvent;

// A one-connection WebSocket server that sends a composition in continuation frames, then a parameter
// update and a small broadcast in one TCP write, and waits for the client to close.
class TinyServer {
 public:
  // Binds port 0 on loopback before the thread starts, so port() is valid as soon as the
  // constructor returns and the client's connect waits in the backlog.
  TinyServer(std::string composition, std::string update, std::string small_broadcast)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, composition = std::move(composition), update = std::move(update),
                           small_broadcast = std::move(small_broadcast)] {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // On any accept or handshake error the thread ends early and closed_cleanly_ stays false.
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) return;
      ws.text(true);
      // The first two writes are non-final frames and the last carries the rest, so one message
      // arrives in three frames; when the size is not a multiple of three, the last frame is the
      // longest.
      const std::size_t third = composition.size() / 3;
      ws.write_some(false, asio::buffer(composition.data(), third), ec);
      ws.write_some(false, asio::buffer(composition.data() + third, third), ec);
      ws.write_some(true, asio::buffer(composition.data() + 2 * third, composition.size() - 2 * third), ec);
      const std::string together = testing::ws_text(update) + testing::ws_text(small_broadcast);
      // Written to the socket below the WebSocket layer in one write, so both framed messages can
      // arrive in a single read.
      asio::write(ws.next_layer(), asio::buffer(together), ec);
      beast::flat_buffer buffer;
      // Waits for the client's close frame; the read then ends with websocket::error::closed.
      ws.read(buffer, ec);
      closed_cleanly_ = ec == websocket::error::closed;
    });
  }
  // Joins only if join() was not already called.
  ~TinyServer() {
    if (thread_.joinable()) thread_.join();
  }
  void join() { thread_.join(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  bool closed_cleanly() const { return closed_cleanly_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Written by the server thread and read only after join.
  bool closed_cleanly_ = false;
};

// 2000 layers listed twice make a message large enough to arrive in several frames.
std::string big_composition() {
  std::string layers;
  for (int i = 0; i < 2000; ++i) {
    if (i) layers += ',';
    layers += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":{"value":"Layer"},"clips":[{"id":1,"connected":{"value":"Empty"}}]})";
  }
  return R"({"audio":{},"columns":[{"id":1}],"layergroups":[{"layers":[)" + layers + R"(]}],"layers":[)" + layers +
         R"(],"name":{"value":"Show"}})";
}

struct Received {
  std::string text;
  TextMessageInfo info;
};

class MonitoredStreamOverTcp : public test::RuntimeFixture {};

TEST_F(MonitoredStreamOverTcp, BeastClientReadsThroughTheMonitor) {
  const std::string composition = big_composition();
  const std::string update = R"({"type":"parameter_update","id":17,"value":0.5})";
  const std::string small = R"({"layers":[],"columns":[]})";
  TinyServer server(composition, update, small);
  auto monitor = std::make_shared<BroadcastMonitor>();
  auto [tx, rx] = runtime::make_channel<BroadcastEventMessage>(64);
  const BroadcastEventSender sender(tx);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.port());

  std::vector<Received> received;
  run([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    websocket::stream<MonitoredStream<beast::tcp_stream>> ws(monitor, sender, 7, executor);
    // Raised to 256 MiB so the large composition is not refused by the stream's message size
    // limit.
    ws.read_message_max(256u << 20);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::use_awaitable);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    co_await ws.async_handshake(host, "/api/v1", asio::use_awaitable);
    // Called once the handshake is done and before the first message is read.
    ws.next_layer().end_upgrade_observation();
    // Ordinals 1 to 3 follow the order of the messages, and each message's info is taken right
    // after it is read.
    for (std::uint64_t ordinal = 1; ordinal <= 3; ++ordinal) {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      Received item{beast::buffers_to_string(buffer.data()), monitor->take_message_info(ordinal)};
      received.push_back(std::move(item));
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  }());
  server.join();

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].text, composition);
  EXPECT_TRUE(received[0].info.is_broadcast);
  // The broadcast ids equal the ordinals: 1 for the composition, 3 for the small broadcast.
  EXPECT_EQ(received[0].info.broadcast_id, 1u);
  // The small broadcast was complete in the monitor before the update was handed out.
  EXPECT_EQ(received[1].text, update);
  EXPECT_FALSE(received[1].info.is_broadcast);
  EXPECT_EQ(received[2].text, small);
  EXPECT_TRUE(received[2].info.is_broadcast);
  EXPECT_EQ(received[2].info.broadcast_id, 3u);
  EXPECT_TRUE(server.closed_cleanly());
  EXPECT_FALSE(monitor->is_receiving());

  std::vector<Event::Kind> kinds;
  std::vector<std::uint64_t> ids;
  // Non-blocking drain after the run; every event must carry the session generation 7 passed to
  // the stream.
  while (auto message = rx.try_receive()) {
    EXPECT_EQ(message->session_gen, 7u);
    kinds.push_back(message->event.kind);
    ids.push_back(message->event.broadcast_id);
  }
  using K = Event::Kind;
  // Each broadcast starts and finishes once, and the parameter update adds no event.
  EXPECT_THAT(kinds, ::testing::ElementsAre(K::ReceiveStarted, K::ReceiveFinished, K::ReceiveStarted, K::ReceiveFinished));
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 1, 3, 3));
}

// Never run: makes the compiler check that the stream also works over TLS, handshake and close included.
[[maybe_unused]] asio::awaitable<void> compiles_over_tls(std::shared_ptr<BroadcastMonitor> monitor, asio::ssl::context& tls) {
  const auto executor = co_await asio::this_coro::executor;
  websocket::stream<MonitoredStream<beast::ssl_stream<beast::tcp_stream>>> ws(monitor, BroadcastEventSender(), 1,
                                                                              executor, tls);
  // The TLS handshake runs on the ssl_stream two layers down, beneath the MonitoredStream.
  co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await ws.async_handshake("host", "/", asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_await ws.async_write(asio::buffer(std::string("x")), asio::use_awaitable);
  co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

}  // namespace
}  // namespace ovrel
