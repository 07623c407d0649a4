/*
 * Wraps a transport stream so a broadcast monitor sees every byte read from it while writes pass
 * straight through. Each successful read, synchronous or asynchronous, ends in observe, which
 * skips the bytes that UpgradeObservation still counts as the handshake answer, feeds the rest to
 * the monitor, and hands any events the monitor collected to the mutation sender, tagged with the
 * session's generation, on the transport's executor. Teardown is forwarded to the transport so
 * that closing the WebSocket closes the real connection.
 */
#pragma once

// Include only where the WebSocket session is opened: it pulls in Beast.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "resolume/broadcast_event_delivery.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/upgrade_observation.h"

namespace ovrel {

// The byte stream under the WebSocket client: reads pass through unchanged and the broadcast monitor
// sees a copy of every byte read; writes go straight to the transport. Use as
// `websocket::stream<MonitoredStream<beast::tcp_stream>>` (or over a TLS stream).
template <class NextLayer>
class MonitoredStream {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  // The transport is built from the trailing arguments. Each stream gets its own
  // UpgradeObservation, shared through observation_mode().
  template <class... Args>
  MonitoredStream(std::shared_ptr<BroadcastMonitor> monitor, BroadcastEventSender mutation_tx,
                  std::uint64_t session_gen, Args&&... transport_args)
      : transport_(std::forward<Args>(transport_args)...),
        broadcast_monitor_(std::move(monitor)),
        mutation_tx_(std::move(mutation_tx)),
        session_gen_(session_gen),
        observation_mode_(std::make_shared<UpgradeObservation>()) {}

  // A move carries the shared_ptr along, so an observation handle taken before the move still
  // reaches the moved stream's state.
  MonitoredStream(MonitoredStream&&) = default;
  MonitoredStream& operator=(MonitoredStream&&) = default;

  next_layer_type& next_layer() noexcept { return transport_; }
  const next_layer_type& next_layer() const noexcept { return transport_; }
  executor_type get_executor() noexcept { return transport_.get_executor(); }

  std::uint64_t session_gen() const { return session_gen_; }
  const std::shared_ptr<UpgradeObservation>& observation_mode() const { return observation_mode_; }
  // After a successful handshake every byte read is WebSocket frames, whatever the answer looked like.
  void end_upgrade_observation() { observation_mode_->end(); }

  template <class MutableBufferSequence,
            class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token = ReadToken()) {
    // ReadOp starts with started == false. Its first call issues the transport read, and the
    // completion calls it again with the result; transport_ is the I/O object whose executor the
    // operation runs on.
    return boost::asio::async_compose<ReadToken, void(boost::beast::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{this, buffers, false}, token, transport_);
  }

  template <class ConstBufferSequence,
            class WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token = WriteToken()) {
    return transport_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    // Bytes are observed only on success, and only the n that were read.
    const std::size_t n = transport_.read_some(buffers, ec);
    if (!ec) observe(buffers, n);
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    return transport_.write_some(buffers, ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return transport_.write_some(buffers);
  }

  // Beast finds teardown through argument-dependent lookup. The using-declaration lets either the
  // transport's own overload or Beast's generic one be chosen.
  friend void teardown(boost::beast::role_type role, MonitoredStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.transport_, ec);
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, MonitoredStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.transport_, std::forward<TeardownHandler>(handler));
  }

 private:
  template <class MutableBufferSequence>
  struct ReadOp {
    MonitoredStream* stream;
    MutableBufferSequence buffers;
    bool started;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      // First entry: the read is started with self as its handler, which brings the result back
      // into this same operator().
      if (!started) {
        started = true;
        stream->transport_.async_read_some(buffers, std::move(self));
        return;
      }
      // The transport's error and count are passed on unchanged; observing never alters what the
      // reader gets.
      if (!ec) stream->observe(buffers, n);
      self.complete(ec, n);
    }
  };

  template <class MutableBufferSequence>
  void observe(const MutableBufferSequence& buffers, std::size_t n) {
    // Only the first n bytes are filled, in buffer order. With buffers of 100 and 50 bytes and n =
    // 120, the loop looks at all 100 of the first buffer and 20 of the second, then stops.
    if (n == 0) return;
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end && n != 0; ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      const std::size_t size = std::min(buffer.size(), n);
      n -= size;
      const auto* data = static_cast<const unsigned char*>(buffer.data());
      // frames_offset gives the number of leading bytes in this chunk that still belong to the
      // upgrade answer. Only the bytes after them reach the monitor, and nothing does when the
      // whole chunk is answer.
      const std::size_t offset = observation_mode_->frames_offset(data, size);
      if (offset < size) broadcast_monitor_->observe_ws_bytes(data + offset, size - offset, events_);
    }
    // Events from every chunk of one read are delivered together as one batch. The swap hands that
    // batch off and leaves events_ empty for the next read.
    if (!events_.empty()) {
      std::vector<BroadcastMonitorEvent> events;
      events.swap(events_);
      deliver_broadcast_events(std::move(events), mutation_tx_, session_gen_,
                               boost::asio::any_io_executor(transport_.get_executor()));
    }
  }

  NextLayer transport_;
  std::shared_ptr<BroadcastMonitor> broadcast_monitor_;
  BroadcastEventSender mutation_tx_;
  std::uint64_t session_gen_;
  std::shared_ptr<UpgradeObservation> observation_mode_;
  // Reads are never concurrent on one stream; kept to spare an allocation per read.
  std::vector<BroadcastMonitorEvent> events_;
};

}  // namespace ovrel
