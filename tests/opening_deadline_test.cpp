#include "resolume/opening_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace ovrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Far more than loopback's socket buffers hold: a write of it waits for the reader.
constexpr std::size_t kBulk = std::size_t{32} << 20;

// A client stream under a deadline, connected over loopback to a peer that reads only when told.
class OpeningDeadline : public ::testing::Test {
 protected:
  OpeningDeadline() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_, tcp::v4());
    client.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    stream_.emplace(beast::tcp_stream(std::move(client)));
    beast::get_lowest_layer(*stream_).expires_after(kDeadline);
  }

  // What the peer has read, once it has read `bytes`.
  asio::awaitable<std::size_t> peer_reads(std::size_t bytes) {
    std::string into(bytes, '\0');
    auto [ec, n] = co_await asio::async_read(peer_, asio::buffer(into), kUseTuple);
    co_return ec ? 0 : n;
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds time) {
    asio::steady_timer timer(io_, time);
    co_await timer.async_wait(kUseTuple);
  }

  void run(asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await std::move(body);
      done = true;
    }, asio::detached);
    io_.run_for(20s);
    ASSERT_TRUE(done);
  }

  static constexpr std::chrono::milliseconds kDeadline{150};
  asio::io_context io_;
  tcp::socket peer_{io_};
  std::optional<BufferedStream<beast::tcp_stream>> stream_;
};

// The handshake's request is still in flight when the opening is done: the deadline is lifted all the
// same, and a later write that waits for a slow reader well past it goes through whole.
TEST_F(OpeningDeadline, IsLiftedFromAWriteStillInFlightAndSparesLaterSlowWrites) {
  const std::string request = "GET /api/v1 HTTP/1.1\r\n\r\n";
  run([&]() -> asio::awaitable<void> {
    beast::error_code ec;
    stream_->write_some(asio::buffer(request), ec);  // in flight: its completion has not run yet
    EXPECT_FALSE(ec);
    EXPECT_FALSE(co_await lift_opening_deadline(*stream_));
    EXPECT_EQ(co_await peer_reads(request.size()), request.size());

    const std::string bulk(kBulk, 'x');
    stream_->write_some(asio::buffer(bulk), ec);
    co_await sleep(3 * kDeadline);
    EXPECT_EQ(co_await peer_reads(bulk.size()), bulk.size());
    auto [flushed] = co_await stream_->async_flush(kUseTuple);
    EXPECT_FALSE(flushed) << flushed.message();
  }());
}

// While the opening lasts its deadline holds: a drain that cannot finish in time fails with it.
TEST_F(OpeningDeadline, HoldsWhileTheDrainCannotFinish) {
  run([&]() -> asio::awaitable<void> {
    const std::string bulk(kBulk, 'x');
    beast::error_code ec;
    stream_->write_some(asio::buffer(bulk), ec);
    EXPECT_EQ(co_await lift_opening_deadline(*stream_), beast::error::timeout);
  }());
}

}  // namespace
}  // namespace ovrel
