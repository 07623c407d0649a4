#pragma once

// The stream of a WebSocket session and the tasks that use it. Include only where a session is opened:
// it pulls in Beast.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "logging/logger.h"
#include "logging/text.h"
#include "resolume/buffered_stream.h"
#include "resolume/connection.h"
#include "resolume/connection_state.h"
#include "resolume/monitored_stream.h"
#include "resolume/outgoing_message.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace ovrel::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr std::string_view kTarget = "ovrel::resolume::connection";
inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kMessageLimit = std::size_t{256} << 20;
inline constexpr std::size_t kWriteBufferBytes = 128 * 1024;
inline constexpr std::size_t kPreviewBytes = 200;
// A message is read in pieces of at most this size. Asked for a whole frame at once, the string buffer
// zero-fills everything the frame still lacks before each read of the socket, so a composition of many
// megabytes was cleared hundreds of times over while it arrived.
inline constexpr std::size_t kReadPiece = std::size_t{64} << 10;

using PlainTransport = beast::tcp_stream;
using TlsTransport = beast::ssl_stream<beast::tcp_stream>;

// The broadcast monitor watches every byte read below the WebSocket client (after TLS); writes are
// gathered below it so that a burst of messages leaves in few system calls.
template <class Transport>
using WsStream = websocket::stream<MonitoredStream<BufferedStream<Transport>>>;

// Sessions alive in this process, for leak checks.
std::atomic<std::size_t>& live_session_counter();

// One open WebSocket. The writer and the reader share it; both run serially on the session's executor,
// so Beast never sees two threads at once.
template <class Transport>
struct WsSession {
  template <class... Args>
  explicit WsSession(std::shared_ptr<asio::ssl::context> tls_context, Args&&... args)
      : tls(std::move(tls_context)), ws(std::forward<Args>(args)...) {
    live_session_counter().fetch_add(1);
  }
  ~WsSession() { live_session_counter().fetch_sub(1); }
  WsSession(const WsSession&) = delete;
  WsSession& operator=(const WsSession&) = delete;

  std::shared_ptr<asio::ssl::context> tls;  // outlives the stream
  WsStream<Transport> ws;
};

// At most this many queued messages are gathered into one write, so the first is not held back long.
inline constexpr std::size_t kMessagesPerBurst = 256;

template <class Stream>
class CorkGuard {
 public:
  explicit CorkGuard(Stream& stream) : stream_(stream) { stream_.cork(); }
  ~CorkGuard() { stream_.uncork(); }
  CorkGuard(const CorkGuard&) = delete;
  CorkGuard& operator=(const CorkGuard&) = delete;

 private:
  Stream& stream_;
};

template <class Transport>
asio::awaitable<void> ws_writer_task(ConnectionContext context, std::shared_ptr<WsSession<Transport>> session,
                                     runtime::Receiver<OutgoingMessage> queue, std::uint64_t generation,
                                     runtime::AbortToken token) {
  OVREL_LOG_DEBUG(kTarget, "ws: writer task started", ("session_gen", generation));
  bool wire_error = false;
  auto& gathering = session->ws.next_layer().next_layer();
  // One text buffer for every message: a burst of sets costs no allocation per message.
  OutgoingText texts;
  for (;;) {
    std::optional<OutgoingMessage> next = co_await queue.receive();
    if (token.aborted()) co_return;
    if (!next) break;
    // What is already queued joins this message on the wire: a copied parameter is one burst of sets.
    CorkGuard cork(gathering);
    for (std::size_t in_burst = 1;; ++in_burst) {
      const std::string_view text = texts.of(*next);
      OVREL_LOG_DEBUG(kTarget, "ws: send", ("message", text));
      beast::error_code ec;
      if (gathering.has_room()) {
        // Taken into the buffer below without waiting: no suspension per message.
        session->ws.write(asio::buffer(text), ec);
      } else {
        auto sent = co_await session->ws.async_write(asio::buffer(text), kUseTuple);
        if (token.aborted()) co_return;
        ec = std::get<0>(sent);
      }
      if (ec) {
        OVREL_LOG_WARN(kTarget, "ws: writer send failed, exiting", ("error", ec.message()));
        wire_error = true;
        break;
      }
      if (in_burst == kMessagesPerBurst) break;
      next = queue.try_receive();
      if (!next) break;
    }
    if (wire_error) break;
  }
  OVREL_LOG_DEBUG(kTarget, "ws: writer task ended", ("wire_error", wire_error), ("session_gen", generation));
  // A closed queue means the session was ended elsewhere; only a broken wire ends it from here.
  if (wire_error) {
    session.reset();
    co_await cleanup_session(std::move(context), generation);
  }
}

template <class Transport>
asio::awaitable<void> ws_reader_task(const ConnectionContext& context, WsSession<Transport>& session,
                                     std::uint64_t generation, const runtime::AbortToken& token) {
  OVREL_LOG_DEBUG(kTarget, "ws: read task started");
  session.ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;
    OVREL_LOG_DEBUG(kTarget, "ws: recv other",
                    ("message", fmt::format("{} ({} bytes)", kind == websocket::frame_type::ping ? "ping" : "pong",
                                            payload.size())));
  });
  std::uint64_t ordinal = 0;
  for (;;) {
    // Each message is read straight into a string of its own, which the handler then owns: a composition of
    // many megabytes is neither copied out of a read buffer nor kept as that buffer's capacity afterwards.
    std::string text;
    auto buffer = asio::dynamic_buffer(text);
    beast::error_code ec;
    for (;;) {
      auto piece = co_await session.ws.async_read_some(buffer, kReadPiece, kUseTuple);
      if (token.aborted()) co_return;
      ec = std::get<0>(piece);
      if (ec || session.ws.is_message_done()) break;
      // Room for the rest of the frame at once: grown piece by piece, the string would be moved to a
      // fresh block (and its pages faulted in again) at every doubling.
      const std::size_t frame_rest = session.ws.read_size_hint(1);
      if (text.capacity() - text.size() < frame_rest) text.reserve(std::max(text.size() + frame_rest, 2 * text.capacity()));
    }
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = session.ws.reason();
      const std::string frame =
          reason.code == websocket::close_code::none
              ? std::string("none")
              : fmt::format("code={} reason={}", static_cast<unsigned>(reason.code),
                            std::string_view(reason.reason.data(), reason.reason.size()));
      OVREL_LOG_INFO(kTarget, "ws: recv close", ("frame", frame));
      break;
    }
    if (ec) {
      OVREL_LOG_WARN(kTarget, "ws: recv error", ("error", ec.message()));
      break;
    }
    if (!session.ws.got_text()) {
      OVREL_LOG_DEBUG(kTarget, "ws: recv other", ("message", fmt::format("binary ({} bytes)", text.size())));
      continue;
    }
    ++ordinal;
    const std::uint64_t current = context.session_gen->load();
    if (current != generation) {
      OVREL_LOG_DEBUG(kTarget, "ws: read task detected stale session at frame entry, exiting",
                      ("session_gen", generation), ("current_gen", current));
      break;
    }
    OVREL_LOG_DEBUG(kTarget, "ws: recv", ("bytes", text.size()), ("preview", log::truncate_utf8(text, kPreviewBytes)));
    const TextMessageHandler& handler = context.services->on_text_message;
    if (!handler) continue;
    const bool go_on = co_await handler(context, generation, ordinal, std::move(text));
    if (token.aborted()) co_return;
    if (!go_on) break;
  }
  OVREL_LOG_DEBUG(kTarget, "ws: read task ended");
}

// Reads until the session ends, then cleans it up; an aborted reader does neither.
template <class Transport>
asio::awaitable<void> ws_reader_session(ConnectionContext context, std::shared_ptr<WsSession<Transport>> session,
                                        std::uint64_t generation, runtime::AbortToken token) {
  co_await ws_reader_task(context, *session, generation, token);
  if (token.aborted()) co_return;
  session.reset();
  co_await cleanup_session(std::move(context), generation);
}

}  // namespace ovrel::ws_detail
