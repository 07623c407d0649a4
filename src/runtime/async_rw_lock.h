#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

namespace detail {

// Many readers or one writer, granted in arrival order: a reader that arrives behind a waiting writer
// waits too, so a stream of readers cannot starve writers.
class RwLockCore {
 public:
  RwLockCore() = default;
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  bool try_lock_shared();
  bool try_lock();
  // Both throw operation_aborted when the awaiting coroutine is cancelled; nothing is held then.
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  void unlock_shared();
  void unlock();

 private:
  struct Queued {
    std::shared_ptr<Waiter> waiter;
    bool writer;
  };

  boost::asio::awaitable<void> wait_for(bool writer);
  bool can_read_now() const { return !writer_ && queue_.empty(); }
  bool can_write_now() const { return !writer_ && readers_ == 0 && queue_.empty(); }
  // With mutex_ held: hands the lock to the waiters at the head of the queue that may now have it.
  std::vector<std::shared_ptr<Waiter>> grant_locked();
  void grant();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Queued> queue_;
};

}  // namespace detail

// An asynchronous reader-writer lock: held across co_await, a waiting coroutine yields its thread.
// With T it guards a value; AsyncRwLock<> guards nothing.
template <class T = void>
class AsyncRwLock {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }

    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock_shared();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  template <class... Args>
  explicit AsyncRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<ReadGuard> read() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock()) co_await core_.lock();
    writes_.fetch_add(1, std::memory_order_acq_rel);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    writes_.fetch_add(1, std::memory_order_acq_rel);
    return WriteGuard(this);
  }

  // How many times the value has been handed out for writing. Read under a read guard, it stays the same
  // for as long as the value does.
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  detail::RwLockCore core_;
  std::atomic<std::uint64_t> writes_{0};
  T value_;
};

template <>
class AsyncRwLock<void> {
 public:
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock_shared();
    }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->core_.unlock();
    }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_;
  };

  boost::asio::awaitable<ReadGuard> read() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock_shared()) co_await core_.lock_shared();
    co_return ReadGuard(this);
  }
  boost::asio::awaitable<WriteGuard> write() {
    // Uncontended, the lock is taken here: no frame for the wait.
    if (!core_.try_lock()) co_await core_.lock();
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }

 private:
  detail::RwLockCore core_;
};

}  // namespace ovrel::runtime
