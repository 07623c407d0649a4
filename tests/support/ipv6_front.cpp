/*
 * Forwards TCP connections accepted on IPv6 loopback to a fixed IPv4 loopback port, copying bytes
 * both ways. An accept loop on its own io_context thread spawns serve for each client. serve
 * connects to the backend and runs one pump coroutine per direction. The sockets are held by
 * shared_ptr, so each stays alive while either pump still uses it.
 */
#include "support/ipv6_front.h"

#include <array>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ovrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Copies until either side ends, then closes the other.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto read = co_await from->async_read_some(asio::buffer(buffer), kUseTuple);
    if (std::get<0>(read)) break;
    auto written = co_await asio::async_write(*to, asio::buffer(buffer.data(), std::get<1>(read)), kUseTuple);
    if (std::get<0>(written)) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_both, ignored);
  from->shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct Ipv6Front::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port on ::1; port() reads it back from the acceptor.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("::1"), 0)};
  std::uint16_t backend_port = 0;
  std::thread thread;

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    auto backend = std::make_shared<tcp::socket>(io);
    auto connected = co_await backend->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port),
                                                      kUseTuple);
    // If the backend cannot be reached, the client socket is dropped, and so closed, when serve
    // returns.
    if (std::get<0>(connected)) co_return;
    // The backend-to-client direction runs detached, while this coroutine itself carries
    // client-to-backend.
    asio::co_spawn(io, pump(backend, client), asio::detached);
    co_await pump(client, backend);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      auto client = std::make_shared<tcp::socket>(std::get<1>(std::move(accepted)));
      asio::co_spawn(io, serve(std::move(client)), asio::detached);
    }
  }
};

Ipv6Front::Ipv6Front(std::uint16_t backend_port) : impl_(std::make_unique<Impl>()) {
  // Stored before the accept loop is spawned, so every serve sees it.
  impl_->backend_port = backend_port;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping io abandons open relays without an orderly shutdown of their sockets.
Ipv6Front::~Ipv6Front() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t Ipv6Front::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace ovrel::testing
