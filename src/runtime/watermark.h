#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

// A level that only rises, and coroutines waiting for it to reach a level of their own. Each waiter is
// woken once, by the rise that reaches it; rises that reach nobody wake nobody.
class Watermark {
 public:
  std::uint64_t level() {
    std::lock_guard lock(mutex_);
    return level_;
  }

  // Never lowers the level.
  void raise(std::uint64_t to) {
    std::vector<std::shared_ptr<detail::Waiter>> woken;
    {
      std::lock_guard lock(mutex_);
      if (to <= level_) return;
      level_ = to;
      if (lowest_waiting_ > level_) return;
      lowest_waiting_ = kNone;
      std::erase_if(waiting_, [&](const Waiting& w) {
        if (w.waiter->claimed()) return true;
        if (w.level > level_) {
          lowest_waiting_ = std::min(lowest_waiting_, w.level);
          return false;
        }
        if (w.waiter->claim()) woken.push_back(w.waiter);
        return true;
      });
    }
    for (auto& waiter : woken) waiter->wake(detail::WakeReason::Notified);
  }

  // Until the level is `wanted` or higher: true when it was reached, false when `limit` passed first.
  // Cancellable: a cancelled wait throws as Asio's operations do. The deadline is a timer that wakes the
  // waiter itself, so a wait that ends in time costs no second task and no exception (a propagation lane
  // waits like this after every round it sends).
  boost::asio::awaitable<bool> reached_within(std::uint64_t wanted, std::chrono::steady_clock::duration limit) {
    {
      std::lock_guard lock(mutex_);
      if (level_ >= wanted) co_return true;
    }
    auto waiter = std::make_shared<detail::Waiter>();
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, limit);
    deadline.async_wait([weak = std::weak_ptr<detail::Waiter>(waiter)](const boost::system::error_code& ec) {
      if (ec) return;  // the wait ended first
      if (auto waiting = weak.lock(); waiting && waiting->claim()) waiting->wake(detail::WakeReason::TimedOut);
    });
    auto enlist = [this, &waiter, wanted] {
      std::lock_guard lock(mutex_);
      if (level_ >= wanted) return true;
      // Waits given up (timed out) leave their entries behind; they go here and at the next rise.
      std::erase_if(waiting_, [](const Waiting& w) { return w.waiter->claimed(); });
      waiting_.push_back({wanted, waiter});
      lowest_waiting_ = std::min(lowest_waiting_, wanted);
      return false;
    };
    const detail::WakeReason reason = co_await waiter->wait(enlist);
    deadline.cancel();
    if (reason == detail::WakeReason::Cancelled) detail::throw_cancelled();
    co_return reason == detail::WakeReason::Notified;
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  struct Waiting {
    std::uint64_t level;
    std::shared_ptr<detail::Waiter> waiter;
  };

  std::mutex mutex_;
  std::uint64_t level_ = 0;
  std::uint64_t lowest_waiting_ = kNone;
  std::vector<Waiting> waiting_;
};

}  // namespace ovrel::runtime
