/*
 * Opens a WebSocket session to a URL, over plain TCP or TLS, and starts the tasks that write to it
 * and read from it. `connect_ws` takes a new generation, aborts the previous session's reader,
 * writer and parse tasks, and resets the broadcast monitor. It then parses the URL and sets one
 * deadline for the whole opening. The opening runs on a serial executor so that every operation on
 * the stream stays on one strand. On success `start_session` publishes the writer and sender,
 * reports Connected, sends a monitor reset and only then spawns the reader. Any failure sets the
 * status back to Disconnected and returns a connection error.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "events/emitters.h"
#include "resolume/connection.h"
#include "resolume/name_lookup.h"
#include "resolume/opening_deadline.h"
#include "resolume/subscriptions.h"
#include "resolume/ws_session_tasks.h"
#include "resolume/ws_url.h"
#include "runtime/serial_executor.h"

namespace ovrel {

namespace ws_detail {

// A function-local static: one counter for the process, initialised on first use. `WsSession`
// raises it on construction and lowers it on destruction.
std::atomic<std::size_t>& live_session_counter() {
  static std::atomic<std::size_t> counter{0};
  return counter;
}

}  // namespace ws_detail

std::size_t live_ws_session_count() { return ws_detail::live_session_counter().load(); }

namespace {

using namespace ws_detail;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Returned whenever a step fails once the deadline has passed, or with Beast's timeout error,
// whatever the step.
constexpr std::string_view kTimedOut = "Connection timed out (5s)";

// A failed step: the text of the Connection error.
using Failure = std::string;

template <class Transport>
using Opened = std::variant<std::shared_ptr<WsSession<Transport>>, Failure>;

// The change is emitted while the status lock is still held.
asio::awaitable<void> set_status(const ConnectionContext& context, ConnectionStatus status) {
  auto guard = co_await context.status->lock();
  *guard = status;
  emit_connection_changed(context.app, status);
}

// An empty slot is left alone, so aborting a slot twice does nothing the second time.
asio::awaitable<void> abort_slot(TaskSlot& slot) {
  auto guard = co_await slot.lock();
  if (*guard) {
    (*guard)->abort();
    guard->reset();
  }
}

bool past(Clock::time_point deadline) { return Clock::now() >= deadline; }

// Looks the host up and connects, trying the addresses in order; the error of the last one tried wins.
// The deadline covers the lookup.
asio::awaitable<std::optional<Failure>> connect_tcp(beast::tcp_stream& stream, const WsTarget& target,
                                                    Clock::time_point deadline) {
  // Copied because the lookup takes its strings by value and the target is const.
  std::string host = target.host;
  std::string port = target.port;
  LookupOutcome looked_up = co_await lookup_host(std::move(host), std::move(port), deadline);
  if (std::holds_alternative<LookupTimedOut>(looked_up)) co_return Failure(kTimedOut);
  if (auto* failed = std::get_if<LookupFailed>(&looked_up)) {
    co_return fmt::format("TCP connect failed: {}", failed->message);
  }
  // With both failure kinds ruled out, index 0 holds the endpoint list.
  const std::vector<tcp::endpoint> endpoints = std::get<0>(std::move(looked_up));
  if (endpoints.empty()) co_return Failure("TCP connect failed: could not resolve to any address");
  // The same deadline now bounds the connect and every later handshake on this stream, until
  // `lift_opening_deadline` removes it after the WebSocket handshake.
  stream.expires_at(deadline);
  auto connected = co_await stream.async_connect(endpoints, kUseTuple);
  const beast::error_code connect_ec = std::get<0>(connected);
  if (connect_ec) {
    if (past(deadline) || connect_ec == beast::error::timeout) co_return Failure(kTimedOut);
    co_return fmt::format("TCP connect failed: {}", connect_ec.message());
  }
  beast::error_code ignored;
  // A failure to turn off Nagle's algorithm is ignored and the connection goes on.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

template <class Transport>
void configure(WsStream<Transport>& ws) {
  // Messages up to 256 MiB, whole frames on write, text by default, no compression in either
  // direction.
  ws.read_message_max(kMessageLimit);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBufferBytes);
  ws.text(true);
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  no_compression.server_enable = false;
  ws.set_option(no_compression);
  // The deadline of the whole opening is kept by the TCP stream; the session itself never times out.
  websocket::stream_base::timeout none{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(none);
}

template <class Transport>
asio::awaitable<std::optional<Failure>> websocket_handshake(WsSession<Transport>& session, const WsTarget& target,
                                                            Clock::time_point deadline) {
  // Configured before the handshake so the options are in force from the first frame.
  configure(session.ws);
  websocket::response_type response;
  auto shaken = co_await session.ws.async_handshake(response, target.host_header, target.request_target, kUseTuple);
  const beast::error_code ec = std::get<0>(shaken);
  if (ec) {
    if (past(deadline) || ec == beast::error::timeout) co_return Failure(kTimedOut);
    co_return fmt::format("Connection failed: {}", ec.message());
  }
  // Called only after a successful handshake; lifting the opening deadline follows, and either
  // step's failure fails the opening.
  session.ws.next_layer().end_upgrade_observation();
  if (const beast::error_code lifted = co_await lift_opening_deadline(session.ws.next_layer().next_layer())) {
    if (past(deadline) || lifted == beast::error::timeout) co_return Failure(kTimedOut);
    co_return fmt::format("Connection failed: {}", lifted.message());
  }
  co_return std::nullopt;
}

asio::awaitable<Opened<PlainTransport>> open_plain(const ConnectionContext& context, const WsTarget& target,
                                                   asio::any_io_executor serial, std::uint64_t generation,
                                                   Clock::time_point deadline) {
  // Bound to the serial executor, so every handler on this stream runs there.
  beast::tcp_stream tcp_stream(serial);
  if (auto failure = co_await connect_tcp(tcp_stream, target, deadline)) co_return *failure;
  // A plain session carries no TLS context.
  auto session = std::make_shared<WsSession<PlainTransport>>(nullptr, context.broadcast_monitor,
                                                             context.services->mutation_tx, generation,
                                                             std::move(tcp_stream));
  if (auto failure = co_await websocket_handshake(*session, target, deadline)) co_return *failure;
  co_return session;
}

// Built anew for each TLS connection: the system's default roots plus each extra PEM. An
// unparsable PEM makes Asio throw, which becomes failure text instead of escaping.
std::variant<std::shared_ptr<asio::ssl::context>, Failure> make_tls_context(const ConnectionServices& services) {
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
    for (const std::string& pem : services.extra_trusted_ca_pem) {
      tls->add_certificate_authority(asio::buffer(pem));
    }
    return tls;
  } catch (const std::exception& e) {
    return fmt::format("TLS init failed: {}", e.what());
  }
}

asio::awaitable<Opened<TlsTransport>> open_tls(const ConnectionContext& context, const WsTarget& target,
                                               asio::any_io_executor serial, std::uint64_t generation,
                                               Clock::time_point deadline) {
  beast::tcp_stream tcp_stream(serial);
  if (auto failure = co_await connect_tcp(tcp_stream, target, deadline)) co_return *failure;
  auto made = make_tls_context(*context.services);
  // Index 1 is the failure text.
  if (made.index() == 1) co_return std::get<1>(std::move(made));
  std::shared_ptr<asio::ssl::context> tls = std::get<0>(std::move(made));

  TlsTransport tls_stream(std::move(tcp_stream), *tls);
  // The server name goes out in the TLS hello, and the verify callback rejects a certificate that
  // does not match the same host.
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str())) {
    co_return Failure("TLS init failed: cannot set the server name");
  }
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  auto shaken = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  const beast::error_code ec = std::get<0>(shaken);
  if (ec) {
    if (past(deadline) || ec == beast::error::timeout) co_return Failure(kTimedOut);
    co_return fmt::format("TLS connect failed: {}", ec.message());
  }
  // The TLS context moves into the session next to the stream that refers to it.
  auto session = std::make_shared<WsSession<TlsTransport>>(std::move(tls), context.broadcast_monitor,
                                                           context.services->mutation_tx, generation,
                                                           std::move(tls_stream));
  if (auto failure = co_await websocket_handshake(*session, target, deadline)) co_return *failure;
  co_return session;
}

// The session is open: starts its writer and reader and reports it connected.
template <class Transport>
asio::awaitable<void> start_session(const ConnectionContext& context, std::shared_ptr<WsSession<Transport>> session,
                                    asio::any_io_executor serial, std::uint64_t generation) {
  // The sender end goes to the context for other code to queue messages; the receiving end goes to
  // the writer task.
  auto channel = runtime::make_channel<OutgoingMessage>(kOutgoingQueueCapacity);
  WsSender sender = std::move(channel.first);

  // The writer is stored and the sender published before Connected is reported. The reader is
  // spawned only after the monitor reset event has been sent for this generation.
  runtime::TaskHandle<void> writer = runtime::spawn(
      serial, [context, session, queue = std::move(channel.second), generation](runtime::AbortToken token) mutable {
        return ws_writer_task<Transport>(context, session, std::move(queue), generation, token);
      });
  {
    auto slot = co_await context.writer_task->lock();
    *slot = std::move(writer);
  }
  {
    auto slot = co_await context.ws_sender->lock();
    *slot = std::move(sender);
  }
  co_await set_status(context, ConnectionStatus::Connected);
  const BroadcastMonitorEvent reset = BroadcastMonitorEvent::reset();
  // The event is tagged with this session's generation.
  co_await context.services->mutation_tx.send(reset, generation);

  runtime::TaskHandle<void> reader =
      runtime::spawn(serial, [context, session = std::move(session), generation](runtime::AbortToken token) mutable {
        return ws_reader_session<Transport>(context, std::move(session), generation, token);
      });
  auto slot = co_await context.reader_task->lock();
  *slot = std::move(reader);
}

template <class Transport>
asio::awaitable<std::optional<Failure>> open_and_start(const ConnectionContext& context, Opened<Transport> opened,
                                                       asio::any_io_executor serial, std::uint64_t generation) {
  // A failed opening skips `start_session` and passes its text on.
  if (opened.index() == 1) co_return std::get<1>(std::move(opened));
  co_await start_session<Transport>(context, std::get<0>(std::move(opened)), std::move(serial), generation);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Result<void>> connect_ws(const ConnectionContext& context, std::string url) {
  // `fetch_add` returns the old value, so a counter at 4 gives this session 5. The reader later
  // compares the counter with this value and stops once a newer session has begun.
  const std::uint64_t generation = context.session_gen->fetch_add(1) + 1;

  // The old session's tasks go first, so none of them still runs when the monitor is reset below.
  co_await abort_slot(*context.reader_task);
  co_await abort_slot(*context.writer_task);
  {
    auto parse = co_await context.parse_slot->lock();
    if (parse->task) {
      parse->task->abort();
      parse->task.reset();
    }
  }
  // The monitor starts fresh before any byte of the new session is read.
  context.broadcast_monitor->reset();
  co_await set_status(context, ConnectionStatus::Connecting);
  OVREL_LOG_INFO(kTarget, "ws: attempting connection", ("url", url));

  Result<WsTarget> target = parse_ws_target(url);
  // A malformed URL is returned as its own error, not wrapped as a connection failure.
  if (!target) {
    co_await set_status(context, ConnectionStatus::Disconnected);
    co_return std::move(target).error();
  }

  // One deadline covers the lookup, the TCP connect, TLS and the WebSocket handshake.
  const Clock::time_point deadline = Clock::now() + context.services->connect_timeout;
  // Every operation on the session's stream runs on this serial executor, whichever task starts it.
  asio::any_io_executor serial = runtime::serial_executor(context.services->executor);
  // The opening runs on it too: the handshake's writes and the stream's flushes must not meet
  // on two threads.
  std::optional<Failure> failure;
  if (target->tls) {
    asio::awaitable<Opened<TlsTransport>> opening = open_tls(context, *target, serial, generation, deadline);
    // `co_spawn` runs the opening coroutine on the serial executor, and this caller resumes with
    // its result.
    asio::awaitable<Opened<TlsTransport>> on_serial = asio::co_spawn(serial, std::move(opening), asio::use_awaitable);
    Opened<TlsTransport> opened = co_await std::move(on_serial);
    // `start_session` spawns the writer and reader on the same serial executor.
    failure = co_await open_and_start<TlsTransport>(context, std::move(opened), serial, generation);
  } else {
    asio::awaitable<Opened<PlainTransport>> opening = open_plain(context, *target, serial, generation, deadline);
    asio::awaitable<Opened<PlainTransport>> on_serial =
        asio::co_spawn(serial, std::move(opening), asio::use_awaitable);
    Opened<PlainTransport> opened = co_await std::move(on_serial);
    failure = co_await open_and_start<PlainTransport>(context, std::move(opened), serial, generation);
  }
  // Every failed step reaches here as text, after the status was set to Connecting, so the status
  // is put back to Disconnected.
  if (failure) {
    co_await set_status(context, ConnectionStatus::Disconnected);
    co_return AppError::connection(std::move(*failure));
  }
  co_return Result<void>();
}

}  // namespace ovrel
