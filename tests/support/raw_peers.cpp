/*
 * Two loopback test servers, each running its own io_context on a thread started in the
 * constructor and stopped and joined in the destructor. CannedHttpServer answers each connection's
 * request header with a fixed reply and then only reads. RawWsPeer completes the WebSocket upgrade
 * by hand, then appends every later byte from any connection to one shared buffer under a mutex.
 * frames() and wait_for_frames() parse that buffer from its start on every call, so callers see
 * complete frames only and never consume them.
 */
#include "support/raw_peers.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ovrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes each awaited operation yield a tuple whose first element is the error code instead of
// throwing, so every coroutine here ends quietly on a closed socket or a stopped context.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Case-insensitive lookup of one header's value in a raw request head; empty when the header is
// absent. The lowered copy has the same length as `head`, so positions found in it index the
// original text, whose case is what gets returned.
std::string header_value(const std::string& head, std::string name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the leading CRLF (2 bytes), the name and the colon (1 byte): for "\r\nHost: x" found at
  // 0 with name "host", begin is 7 (the space), then 8 after spaces are skipped.
  auto begin = at + name.size() + 3;
  while (begin < head.size() && head[begin] == ' ') ++begin;
  // With no CRLF after the value, end is npos and substr runs to the end of the head.
  const auto end = head.find("\r\n", begin);
  return head.substr(begin, end - begin);
}

// The accept value is SHA-1 over the client key joined with the fixed suffix the WebSocket
// handshake prescribes, then base64; the 20-byte digest encodes to 28 characters, well inside the
// 64-byte buffer.
std::string accept_key(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Splits complete frames off the front of `bytes`.
std::vector<RawFrame> parse_frames(const std::string& bytes) {
  std::vector<RawFrame> frames;
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  // A frame header needs at least two bytes; each break below stops at the first frame whose
  // header or payload has not fully arrived, leaving it and everything after it out.
  while (i + 2 <= bytes.size()) {
    RawFrame frame;
    frame.fin = (byte(i) & 0x80) != 0;
    frame.opcode = byte(i) & 0x0f;
    frame.masked = (byte(i + 1) & 0x80) != 0;
    std::uint64_t length = byte(i + 1) & 0x7f;
    std::size_t at = i + 2;
    // A 7-bit length of 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian: a
    // second byte of 7e followed by 01 00 gives 256.
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (at + extra > bytes.size()) break;
    if (extra > 0) {
      length = 0;
      for (int k = 0; k < extra; ++k) length = (length << 8) | byte(at + k);
      at += extra;
    }
    std::array<unsigned char, 4> mask{0, 0, 0, 0};
    if (frame.masked) {
      if (at + 4 > bytes.size()) break;
      for (int k = 0; k < 4; ++k) mask[k] = byte(at + k);
      at += 4;
    }
    if (at + length > bytes.size()) break;
    frame.payload.resize(length);
    // Each payload byte of a masked frame is XORed with the mask byte at its position modulo 4.
    for (std::uint64_t k = 0; k < length; ++k) frame.payload[k] = static_cast<char>(byte(at + k) ^ mask[k % 4]);
    frames.push_back(std::move(frame));
    // The next frame starts right after this payload.
    i = at + length;
  }
  return frames;
}

// Reads and discards until the peer closes or the context stops, which keeps the connection open
// after the reply.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, 1024> sink;
  for (;;) {
    auto more = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
    if (std::get<0>(more)) co_return;
  }
}

}  // namespace

struct CannedHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string answer;
  std::thread thread;

  // The body, if any, is not awaited: the reply goes out once the blank line ending the header has
  // been read.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buffer;
    auto read = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kUseTuple);
    if (std::get<0>(read)) co_return;
    co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
    co_await drain(socket);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      // Each connection gets a coroutine of its own, so a client that stays connected does not
      // hold up the next accept.
      asio::co_spawn(io, serve(std::get<1>(std::move(accepted))), asio::detached);
    }
  }
};

CannedHttpServer::CannedHttpServer(std::string answer) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(answer);
  // The accept loop is queued before run() starts, so the context has pending work and run() does
  // not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

CannedHttpServer::~CannedHttpServer() {
  // Stopping the context makes run() return even while connections are still open, which lets the
  // join finish.
  impl_->io.stop();
  impl_->thread.join();
}

// The acceptor is bound to port 0, so this reports the port the system picked.
std::uint16_t CannedHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

struct RawWsPeer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string received;

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::streambuf buffer;
    auto read = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", kUseTuple);
    if (std::get<0>(read)) co_return;
    // head_size counts up to and including the blank line; async_read_until may have read past it,
    // and those extra bytes are the client's first frames.
    const std::size_t head_size = std::get<1>(read);
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + accept_key(header_value(head, "Sec-WebSocket-Key")) +
                               "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(answer), kUseTuple);
    // Bytes that arrived along with the request head are appended before anything read later, so
    // no frame is lost or reordered.
    std::string early(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    append(early);
    std::array<char, 16384> chunk;
    for (;;) {
      auto more = co_await socket.async_read_some(asio::buffer(chunk), kUseTuple);
      if (std::get<0>(more)) co_return;
      append(std::string(chunk.data(), std::get<1>(more)));
    }
  }

  // Every connection appends to the same buffer, and every append wakes the waiters in
  // wait_for_frames.
  void append(const std::string& bytes) {
    std::lock_guard lock(mutex);
    received += bytes;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, serve(std::get<1>(std::move(accepted))), asio::detached);
    }
  }
};

RawWsPeer::RawWsPeer() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

RawWsPeer::~RawWsPeer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t RawWsPeer::port() const { return impl_->acceptor.local_endpoint().port(); }
// serve() never looks at the request path, so this path is only what the client is given to ask
// for.
std::string RawWsPeer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/api/v1"; }

std::vector<RawFrame> RawWsPeer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return parse_frames(impl_->received);
}

bool RawWsPeer::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate reparses the whole buffer each time it is woken; true as soon as at least
  // `count` complete frames are there, false once the timeout passes.
  return impl_->changed.wait_for(lock, timeout, [&] { return parse_frames(impl_->received).size() >= count; });
}

}  // namespace ovrel::testing
