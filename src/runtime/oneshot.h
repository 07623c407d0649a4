#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  std::shared_ptr<Waiter> waiter;

  // With `mutex` held; returns the waiter to wake, if any.
  std::shared_ptr<Waiter> settle_locked() {
    sender_done = true;
    return std::exchange(waiter, nullptr);
  }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one reply. Dropping it without sending tells the receiver the reply will never come.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // False when the receiver is gone or a value was already sent; the value is dropped then.
  bool send(T value) {
    if (!state_) return false;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done || state_->receiver_gone) return false;
      state_->value.emplace(std::move(value));
      waiter = state_->settle_locked();
    }
    state_.reset();
    if (waiter && waiter->claim()) waiter->wake(detail::WakeReason::Notified);
    return true;
  }

  // The receiver has been dropped: nobody will read a reply.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->sender_done) waiter = state_->settle_locked();
    }
    state_.reset();
    if (waiter && waiter->claim()) waiter->wake(detail::WakeReason::Closed);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Awaits the one reply; never blocks a thread.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { drop(); }

  // The sent value, or nullopt when the sender was dropped without sending (or the value was already
  // taken). Throws operation_aborted when the awaiting coroutine is cancelled; a value sent later can
  // still be received by a new call.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    auto waiter = std::make_shared<detail::Waiter>();
    auto enlist = [this, &waiter] {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done) return true;
      state_->waiter = waiter;
      return false;
    };
    const detail::WakeReason reason = co_await waiter->wait(enlist);
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      if (reason == detail::WakeReason::Cancelled) {
        if (state_->waiter == waiter) state_->waiter.reset();
      } else {
        value = std::exchange(state_->value, std::nullopt);
      }
    }
    if (reason == detail::WakeReason::Cancelled) detail::throw_cancelled();
    co_return value;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace ovrel::runtime
