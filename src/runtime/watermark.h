#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/waiter.h"

namespace ovrel::runtime {

// A level that only rises, and coroutines waiting for it to reach a level of their own. Each waiter is
// woken once, by the rise that reaches it; rises that reach nobody wake nobody.
class Watermark {
 public:
  Watermark();

  std::uint64_t level();

  // Never lowers the level.
  void raise(std::uint64_t to);

  // Until the level is `wanted` or higher: true when it was reached, false when `limit` passed first.
  // Cancellable: a cancelled wait throws as Asio's operations do. One timer, armed for the earliest
  // deadline of all waits, ends those whose time is up: a propagation lane waits like this after every
  // round it sends, and a wait that ends in time then costs no timer of its own to set and cancel.
  boost::asio::awaitable<bool> reached_within(std::uint64_t wanted, std::chrono::steady_clock::duration limit);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  struct Waiting {
    std::uint64_t level;
    Clock::time_point deadline;
    std::shared_ptr<detail::Waiter> waiter;
  };
  struct Shared {
    std::mutex mutex;
    std::uint64_t level = 0;
    std::uint64_t lowest_waiting = kNone;
    std::vector<Waiting> waiting;
    // Owned by its pending wait alone, so it never outlives the I/O context it was made on.
    std::weak_ptr<boost::asio::steady_timer> sweeper;
    Clock::time_point sweep_at = Clock::time_point::max();
  };

  // With the lock held: the sweeper goes off at `at`, made on `executor` when there is none on its context.
  static void arm_locked(const std::shared_ptr<Shared>& shared, const boost::asio::any_io_executor& executor,
                         Clock::time_point at);
  // Ends the waits whose deadline passed and arms the sweeper for the next one.
  static void sweep(const std::shared_ptr<Shared>& shared, const std::shared_ptr<boost::asio::steady_timer>& timer);

  std::shared_ptr<Shared> shared_;
};

}  // namespace ovrel::runtime
