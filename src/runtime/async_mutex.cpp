/*
 * Backs AsyncMutex. A std::mutex guards the held flag and a FIFO of waiters. lock() tries first
 * and otherwise queues a Waiter; unlock() passes ownership to the first waiter that can still be
 * claimed.
 */
#include "runtime/async_mutex.h"

namespace ovrel::runtime::detail {

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool MutexCore::take_or_enqueue(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  waiters_.push_back(waiter);
  return false;
}

boost::asio::awaitable<void> MutexCore::lock() {
  if (try_lock()) co_return;
  auto waiter = std::make_shared<Waiter>();
  // take_or_enqueue retries the take under the mutex, so an unlock that lands after the failed
  // try_lock is not missed.
  if (co_await waiter->wait([this, &waiter] { return take_or_enqueue(waiter); }) == WakeReason::Cancelled) {
    throw_cancelled();
  }
}

void MutexCore::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    while (!waiters_.empty()) {
      auto candidate = std::move(waiters_.front());
      waiters_.pop_front();
      // A waiter already claimed elsewhere, such as a cancelled one, is dropped and the next one
      // is tried.
      if (candidate->claim()) {
        next = std::move(candidate);
        break;
      }
    }
    // Ownership passes directly to the next waiter, so a newcomer cannot overtake it.
    if (!next) locked_ = false;
  }
  if (next) next->wake(WakeReason::Notified);
}

}  // namespace ovrel::runtime::detail
