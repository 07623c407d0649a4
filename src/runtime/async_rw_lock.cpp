/*
 * Backs AsyncRwLock. A std::mutex guards the reader count, the writer flag and a FIFO of queued
 * waiters. The fast paths succeed only while nobody is queued; otherwise wait_for enlists a
 * Waiter. Every release, and every cancellation, calls grant(), which admits waiters from the head
 * under the mutex and wakes them after the mutex is released.
 */
#include "runtime/async_rw_lock.h"

namespace ovrel::runtime::detail {

bool RwLockCore::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (!can_read_now()) return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (!can_write_now()) return false;
  writer_ = true;
  return true;
}

boost::asio::awaitable<void> RwLockCore::lock_shared() {
  if (!try_lock_shared()) co_await wait_for(false);
}

boost::asio::awaitable<void> RwLockCore::lock() {
  if (!try_lock()) co_await wait_for(true);
}

boost::asio::awaitable<void> RwLockCore::wait_for(bool writer) {
  auto waiter = std::make_shared<Waiter>();
  // A cancelled waiter at the head may have been holding back readers behind it.
  waiter->on_cancel([this] { grant(); });
  auto enlist = [this, &waiter, writer] {
    std::lock_guard lock(mutex_);
    // Rechecks under the mutex, since a release between the failed try and this point may have run
    // grant() while the queue was still empty.
    if (writer ? can_write_now() : can_read_now()) {
      if (writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
      return true;
    }
    queue_.push_back({waiter, writer});
    return false;
  };
  if (co_await waiter->wait(enlist) == WakeReason::Cancelled) throw_cancelled();
}

void RwLockCore::unlock_shared() {
  {
    std::lock_guard lock(mutex_);
    --readers_;
  }
  grant();
}

void RwLockCore::unlock() {
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
  }
  grant();
}

std::vector<std::shared_ptr<Waiter>> RwLockCore::grant_locked() {
  std::vector<std::shared_ptr<Waiter>> granted;
  while (!queue_.empty()) {
    Queued& head = queue_.front();
    if (head.waiter->claimed()) {  // cancelled while queued
      queue_.pop_front();
      continue;
    }
    // Entry stops at the first waiter that cannot enter. With nothing held and a queue of [reader,
    // reader, writer], both readers enter (readers_ becomes 2) and the writer stops the loop here
    // until both have released.
    if (writer_ || (head.writer && readers_ > 0)) break;
    if (head.waiter->claim()) {
      if (head.writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
      granted.push_back(std::move(head.waiter));
    }
    queue_.pop_front();
  }
  return granted;
}

void RwLockCore::grant() {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mutex_);
    granted = grant_locked();
  }
  for (auto& waiter : granted) waiter->wake(WakeReason::Notified);
}

}  // namespace ovrel::runtime::detail
