#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

namespace detail {

// The lock itself: granted in arrival order, handed straight from the releasing owner to the next waiter.
class MutexCore {
 public:
  MutexCore() = default;
  MutexCore(const MutexCore&) = delete;
  MutexCore& operator=(const MutexCore&) = delete;

  bool try_lock();
  // Throws operation_aborted when the awaiting coroutine is cancelled; the lock is then not held.
  boost::asio::awaitable<void> lock();
  void unlock();

 private:
  bool take_or_enqueue(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// A mutex that may be held across co_await: a coroutine waiting for it yields its thread. Waiters get it
// in arrival order. With T it guards a value reached only through the guard; AsyncMutex<> guards nothing.
template <class T = void>
class AsyncMutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  template <class... Args>
  explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Guard> lock() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock()) co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::MutexCore core_;
  T value_;
};

template <>
class AsyncMutex<void> {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  boost::asio::awaitable<Guard> lock() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock()) co_await core_.lock();
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_lock()) return std::nullopt;
    return Guard(this);
  }

 private:
  detail::MutexCore core_;
};

}  // namespace ovrel::runtime
