#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

enum class SendStatus { Sent, Full, Closed };

namespace detail {

template <class T>
struct ItemWaiter : Waiter {
  std::optional<T> item;
};

// Shared by both halves. Waiting senders hold their item in their waiter and are moved into the buffer
// in arrival order as room appears; a waiting receiver (only ever while the buffer is empty) is handed
// the next item directly. So nothing overtakes, and no wake-up is lost to a cancelled waiter.
template <class T>
class ChannelState {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t capacity() const { return capacity_; }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Moves from `value` only when it returns Sent.
  SendStatus try_send(T& value) {
    std::shared_ptr<ItemWaiter<T>> receiver;
    SendStatus status;
    {
      std::lock_guard lock(mutex_);
      status = deliver_locked(value, receiver);
    }
    if (receiver) receiver->wake(WakeReason::Notified);
    return status;
  }

  // Sends the values in order, each as try_send would. A receiver that was waiting is woken once all of
  // them are in, and where this thread may run its executor it runs at once, before this returns.
  std::vector<SendStatus> try_send_all(std::vector<T>& values) {
    std::vector<SendStatus> statuses;
    statuses.reserve(values.size());
    std::vector<std::shared_ptr<ItemWaiter<T>>> receivers;
    {
      std::lock_guard lock(mutex_);
      for (T& value : values) {
        std::shared_ptr<ItemWaiter<T>> receiver;
        statuses.push_back(deliver_locked(value, receiver));
        if (receiver) receivers.push_back(std::move(receiver));
      }
    }
    for (auto& receiver : receivers) receiver->wake_here(WakeReason::Notified);
    return statuses;
  }

  boost::asio::awaitable<bool> send(T value) {
    const SendStatus status = try_send(value);
    if (status != SendStatus::Full) co_return status == SendStatus::Sent;

    auto waiter = std::make_shared<ItemWaiter<T>>();
    waiter->item.emplace(std::move(value));
    SendStatus settled = SendStatus::Full;
    auto enlist = [this, &waiter, &settled] {
      std::shared_ptr<ItemWaiter<T>> receiver;
      {
        std::lock_guard lock(mutex_);
        settled = deliver_locked(*waiter->item, receiver);
        if (settled == SendStatus::Full) {
          senders_waiting_.push_back(waiter);
          return false;
        }
      }
      if (receiver) receiver->wake(WakeReason::Notified);
      return true;
    };
    const WakeReason reason = co_await waiter->wait(enlist);
    if (reason == WakeReason::Cancelled) throw_cancelled();
    if (settled != SendStatus::Full) co_return settled == SendStatus::Sent;
    co_return reason == WakeReason::Notified;
  }

  std::optional<T> try_receive() {
    std::shared_ptr<ItemWaiter<T>> sender;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      item = take_locked(sender);
    }
    if (sender) sender->wake(WakeReason::Notified);
    return item;
  }

  boost::asio::awaitable<std::optional<T>> receive() {
    if (auto item = try_receive()) co_return item;

    auto waiter = std::make_shared<ItemWaiter<T>>();
    std::optional<T> taken;
    bool closed = false;
    auto enlist = [this, &waiter, &taken, &closed] {
      std::shared_ptr<ItemWaiter<T>> sender;
      {
        std::lock_guard lock(mutex_);
        taken = take_locked(sender);
        closed = !taken && closed_;
        if (!taken && !closed) {
          receivers_waiting_.push_back(waiter);
          return false;
        }
      }
      if (sender) sender->wake(WakeReason::Notified);
      return true;
    };
    const WakeReason reason = co_await waiter->wait(enlist);
    if (reason == WakeReason::Cancelled) throw_cancelled();
    if (taken) co_return taken;
    if (closed || reason == WakeReason::Closed) co_return std::nullopt;
    co_return std::move(waiter->item);
  }

  // No more sends; what is buffered stays for the receiver.
  void close() { shut(false); }
  // The receiver is gone: buffered items go with it.
  void close_and_discard() { shut(true); }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) close();
  }

 private:
  SendStatus deliver_locked(T& value, std::shared_ptr<ItemWaiter<T>>& woken_receiver) {
    if (closed_) return SendStatus::Closed;
    while (!receivers_waiting_.empty()) {
      auto receiver = std::move(receivers_waiting_.front());
      receivers_waiting_.pop_front();
      if (receiver->claim()) {
        receiver->item.emplace(std::move(value));
        woken_receiver = std::move(receiver);
        return SendStatus::Sent;
      }
    }
    if (buffer_.size() >= capacity_) return SendStatus::Full;
    buffer_.push_back(std::move(value));
    return SendStatus::Sent;
  }

  std::optional<T> take_locked(std::shared_ptr<ItemWaiter<T>>& woken_sender) {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> item(std::move(buffer_.front()));
    buffer_.pop_front();
    while (!senders_waiting_.empty()) {
      auto sender = std::move(senders_waiting_.front());
      senders_waiting_.pop_front();
      if (sender->claim()) {
        buffer_.push_back(std::move(*sender->item));
        sender->item.reset();
        woken_sender = std::move(sender);
        break;
      }
    }
    return item;
  }

  void shut(bool discard) {
    std::deque<T> discarded;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (discard) discarded.swap(buffer_);
      for (auto& waiter : senders_waiting_) {
        if (waiter->claim()) woken.push_back(std::move(waiter));
      }
      for (auto& waiter : receivers_waiting_) {
        if (waiter->claim()) woken.push_back(std::move(waiter));
      }
      senders_waiting_.clear();
      receivers_waiting_.clear();
    }
    for (auto& waiter : woken) waiter->wake(WakeReason::Closed);
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> buffer_;
  bool closed_ = false;
  std::size_t senders_ = 0;
  std::deque<std::shared_ptr<ItemWaiter<T>>> senders_waiting_;
  std::deque<std::shared_ptr<ItemWaiter<T>>> receivers_waiting_;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending half of a bounded channel. Copies share the channel; when the last copy goes, the channel
// closes and the receiver drains what is left. Safe to use from any thread.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    Sender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never waits: Full and Closed drop the value.
  SendStatus try_send(T value) { return state_ ? state_->try_send(value) : SendStatus::Closed; }

  // Never waits; one status per value, in order. A waiting receiver is woken only once every value is
  // in, and runs at once where this thread may run its executor: a burst reaches it whole, with no hop
  // through the scheduler.
  std::vector<SendStatus> try_send_all(std::vector<T> values) {
    if (!state_) return std::vector<SendStatus>(values.size(), SendStatus::Closed);
    return state_->try_send_all(values);
  }

  // Waits for room; false when the channel is or becomes closed (the value is dropped). Throws
  // operation_aborted when the awaiting coroutine is cancelled; the value is then not sent.
  boost::asio::awaitable<bool> send(T value) {
    if (!state_) co_return false;
    co_return co_await state_->send(std::move(value));
  }

  // Closes the channel for every sender; the receiver still gets what is buffered.
  void close() {
    if (state_) state_->close();
  }
  bool is_closed() const { return !state_ || state_->is_closed(); }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->add_sender();
  }
  void release() {
    if (state_) std::exchange(state_, nullptr)->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving half. Dropping it closes the channel and discards what is buffered, so senders learn
// that nobody is listening.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next item, waiting while the channel is empty; nullopt once it is closed and drained. Throws
  // operation_aborted when the awaiting coroutine is cancelled; no item is lost then.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    co_return co_await state_->receive();
  }
  // The next item if one is buffered; never waits.
  std::optional<T> try_receive() { return state_ ? state_->try_receive() : std::nullopt; }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    if (state_) state_->close();
  }
  bool is_closed() const { return !state_ || state_->is_closed(); }
  std::size_t size() const { return state_ ? state_->size() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (state_) std::exchange(state_, nullptr)->close_and_discard();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded multi-producer channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ovrel::runtime
