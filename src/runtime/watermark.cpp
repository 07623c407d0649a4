/*
 * Keeps a level that only rises and lets coroutines await a wanted level with a deadline. raise()
 * wakes each waiter it now satisfies. reached_within() returns at once when the level is already
 * met; otherwise it queues an entry and arms one shared timer for the earliest deadline. On
 * expiry, sweep() times out overdue waiters and rearms for the next deadline. lowest_waiting lets
 * raise() skip the scan entirely.
 */
#include "runtime/watermark.h"

#include <algorithm>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

namespace ovrel::runtime {

namespace {

boost::asio::execution_context* context_of(const boost::asio::any_io_executor& executor) {
  return &boost::asio::query(executor, boost::asio::execution::context);
}

}  // namespace

Watermark::Watermark() : shared_(std::make_shared<Shared>()) {}

std::uint64_t Watermark::level() {
  std::lock_guard lock(shared_->mutex);
  return shared_->level;
}

void Watermark::raise(std::uint64_t to) {
  Shared& shared = *shared_;
  std::vector<std::shared_ptr<detail::Waiter>> woken;
  {
    std::lock_guard lock(shared.mutex);
    // Equal or lower values are ignored, so the level never falls and a repeated raise wakes
    // nobody.
    if (to <= shared.level) return;
    shared.level = to;
    // Example: with waiters for 5 and 9, raise(4) returns here; raise(6) wakes the waiter for 5
    // and leaves lowest_waiting at 9.
    if (shared.lowest_waiting > shared.level) return;
    shared.lowest_waiting = kNone;
    std::erase_if(shared.waiting, [&](const Waiting& w) {
      if (w.waiter->claimed()) return true;
      if (w.level > shared.level) {
        shared.lowest_waiting = std::min(shared.lowest_waiting, w.level);
        return false;
      }
      if (w.waiter->claim()) woken.push_back(w.waiter);
      return true;
    });
  }
  for (auto& waiter : woken) waiter->wake(detail::WakeReason::Notified);
}

boost::asio::awaitable<bool> Watermark::reached_within(std::uint64_t wanted, Clock::duration limit) {
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->level >= wanted) co_return true;
  }
  const Clock::time_point now = Clock::now();
  // Clamped so that a huge limit gives time_point::max() instead of overflowing now + limit.
  const Clock::time_point deadline = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [&shared, &waiter, &executor, wanted, deadline] {
    std::lock_guard lock(shared->mutex);
    if (shared->level >= wanted) return true;
    // Waits that ended leave their entries behind; they go here, at the next rise and at a sweep.
    std::erase_if(shared->waiting, [](const Waiting& w) { return w.waiter->claimed(); });
    shared->waiting.push_back({wanted, deadline, waiter});
    shared->lowest_waiting = std::min(shared->lowest_waiting, wanted);
    // Only an earlier deadline rearms; a later one is reached when sweep() rearms for the next
    // pending deadline.
    if (deadline < shared->sweep_at) arm_locked(shared, executor, deadline);
    return false;
  };
  const detail::WakeReason reason = co_await waiter->wait(enlist);
  if (reason == detail::WakeReason::Cancelled) detail::throw_cancelled();
  co_return reason == detail::WakeReason::Notified;
}

void Watermark::arm_locked(const std::shared_ptr<Shared>& shared, const boost::asio::any_io_executor& executor,
                           Clock::time_point at) {
  std::shared_ptr<boost::asio::steady_timer> timer = shared->sweeper.lock();
  // The timer is held only weakly here and is owned by its pending wait. A new one is made when
  // none is left, or when the caller runs on another execution context.
  if (!timer || context_of(timer->get_executor()) != context_of(executor)) {
    timer = std::make_shared<boost::asio::steady_timer>(executor);
    shared->sweeper = timer;
  }
  shared->sweep_at = at;
  // A wait still pending on the timer ends as cancelled; the one started here covers what it was for.
  timer->expires_at(at);
  timer->async_wait([timer, weak = std::weak_ptr<Shared>(shared)](const boost::system::error_code& ec) {
    // An error means a later expires_at cancelled this wait, and that newer wait takes over; the
    // weak pointer lets the Watermark go away while a wait is pending.
    if (ec) return;
    if (std::shared_ptr<Shared> alive = weak.lock()) sweep(alive, timer);
  });
}

void Watermark::sweep(const std::shared_ptr<Shared>& shared, const std::shared_ptr<boost::asio::steady_timer>& timer) {
  std::vector<std::shared_ptr<detail::Waiter>> expired;
  {
    std::lock_guard lock(shared->mutex);
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    shared->lowest_waiting = kNone;
    std::erase_if(shared->waiting, [&](const Waiting& w) {
      if (w.waiter->claimed()) return true;
      if (w.deadline <= now) {
        if (w.waiter->claim()) expired.push_back(w.waiter);
        return true;
      }
      next = std::min(next, w.deadline);
      shared->lowest_waiting = std::min(shared->lowest_waiting, w.level);
      return false;
    });
    // Reset so that, when no entries remain, the next deadline to enlist arms the timer.
    shared->sweep_at = Clock::time_point::max();
    if (next != Clock::time_point::max()) arm_locked(shared, timer->get_executor(), next);
  }
  for (auto& waiter : expired) waiter->wake(detail::WakeReason::TimedOut);
}

}  // namespace ovrel::runtime
