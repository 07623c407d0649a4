#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.h"

namespace ovrel {

// What the broadcast monitor tells the state worker about composition broadcasts on the wire.
struct BroadcastMonitorEvent {
  enum class Kind { ReceiveStarted, ReceiveFinished, Reset };

  Kind kind = Kind::Reset;
  std::uint64_t broadcast_id = 0;   // ReceiveStarted, ReceiveFinished
  std::uint64_t started_at_ms = 0;  // ReceiveStarted

  static BroadcastMonitorEvent receive_started(std::uint64_t id, std::uint64_t at_ms) {
    return {Kind::ReceiveStarted, id, at_ms};
  }
  static BroadcastMonitorEvent receive_finished(std::uint64_t id) { return {Kind::ReceiveFinished, id, 0}; }
  static BroadcastMonitorEvent reset() { return {Kind::Reset, 0, 0}; }

  friend bool operator==(const BroadcastMonitorEvent&, const BroadcastMonitorEvent&) = default;
};

// An event together with the session whose stream produced it.
struct BroadcastEventMessage {
  BroadcastMonitorEvent event;
  std::uint64_t session_gen = 0;

  friend bool operator==(const BroadcastEventMessage&, const BroadcastEventMessage&) = default;
};

// The sending half of the queue that monitor events go to. The state worker's queue carries more than
// these events, so the sender is built over any channel with a function that wraps an event into that
// channel's item. Copies share one sending half; safe to use from any thread.
class BroadcastEventSender {
 public:
  // Every send reports Closed.
  BroadcastEventSender() = default;

  explicit BroadcastEventSender(runtime::Sender<BroadcastEventMessage> sender)
      : BroadcastEventSender(std::move(sender), [](const BroadcastMonitorEvent& event, std::uint64_t gen) {
          return BroadcastEventMessage{event, gen};
        }) {}

  // `wrap(const BroadcastMonitorEvent&, std::uint64_t session_gen)` makes the channel's item.
  template <class T, class Wrap>
  BroadcastEventSender(runtime::Sender<T> sender, Wrap wrap)
      : channel_(std::make_shared<Channel<T, Wrap>>(std::move(sender), std::move(wrap))) {}

  // Never waits.
  runtime::SendStatus try_send(const BroadcastMonitorEvent& event, std::uint64_t session_gen) const {
    return channel_ ? channel_->try_send(event, session_gen) : runtime::SendStatus::Closed;
  }

  // Waits for room; false when the queue is or becomes closed.
  boost::asio::awaitable<bool> send(BroadcastMonitorEvent event, std::uint64_t session_gen) const {
    if (!channel_) co_return false;
    const bool sent = co_await channel_->send(event, session_gen);
    co_return sent;
  }

 private:
  struct ChannelBase {
    virtual ~ChannelBase() = default;
    virtual runtime::SendStatus try_send(const BroadcastMonitorEvent& event, std::uint64_t gen) = 0;
    virtual boost::asio::awaitable<bool> send(BroadcastMonitorEvent event, std::uint64_t gen) = 0;
  };

  template <class T, class Wrap>
  struct Channel final : ChannelBase {
    Channel(runtime::Sender<T> s, Wrap w) : sender(std::move(s)), wrap(std::move(w)) {}

    runtime::SendStatus try_send(const BroadcastMonitorEvent& event, std::uint64_t gen) override {
      return sender.try_send(wrap(event, gen));
    }
    boost::asio::awaitable<bool> send(BroadcastMonitorEvent event, std::uint64_t gen) override {
      T item = wrap(event, gen);
      const bool sent = co_await sender.send(std::move(item));
      co_return sent;
    }

    runtime::Sender<T> sender;
    Wrap wrap;
  };

  std::shared_ptr<ChannelBase> channel_;
};

}  // namespace ovrel
