/*
 * Tests AsyncMutex, a lock that coroutines take with an awaited lock() and that hands back a guard
 * giving access to the held value. try_lock() returns an optional guard without waiting. Each test
 * runs coroutines on the fixture's runtime through spawn and run. The tests check exclusion across
 * suspension points, that waiters get the lock in arrival order, that a waiter abandoned by
 * with_timeout gets nothing, and that guards release on destruction and keep the lock across a
 * move.
 */
#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class AsyncMutexTest : public test::RuntimeFixture {};

// Eight tasks each take the lock fifty times. inside counts current holders, so a second holder
// makes fetch_add return nonzero and bumps overlaps.
TEST_F(AsyncMutexTest, ExcludesAcrossCoAwaitOnAMultiThreadedPool) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 50;
  AsyncMutex<int> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<TaskHandle<>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(runtime_.executor(), [&]() -> awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await counter.lock();
        if (inside.fetch_add(1) != 0) ++overlaps;
        // seen is read before the suspend and written after it, so overlapping holders would lose
        // increments and the final count would fall below 400.
        const int seen = *guard;
        // Suspend mid-update so that another holder, if the lock let one in, would interleave here.
        co_await sleep_for(std::chrono::microseconds(100));
        *guard = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(run(task.join()).ok());
  EXPECT_EQ(overlaps.load(), 0);
  // 8 tasks × 50 rounds = 400. try_lock succeeds here because every task has joined and dropped
  // its guard.
  EXPECT_EQ(*counter.try_lock().value(), kTasks * kRounds);
}

// The coroutine holds the lock before spawning five waiters, so each must queue. The vector
// records the order in which they got in.
TEST_F(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex<std::vector<int>> order;
  run([](AsyncMutex<std::vector<int>>& order) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto held = co_await order.lock();
    std::vector<TaskHandle<>> waiters;
    for (int i = 0; i < 5; ++i) {
      // On our own strand, each waiter runs up to its lock() before the next one starts.
      waiters.push_back(spawn(executor, [&order, i]() -> awaitable<void> {
        auto guard = co_await order.lock();
        guard->push_back(i);
      }));
    }
    // Yielding once through a post lets every spawned waiter reach lock() and queue before the
    // checks below.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(order.try_lock().has_value()) << "a queued waiter must not be overtaken";
    // Releasing the held guard starts the handoff down the queue. Joining in spawn order then
    // waits for all five to finish.
    held.unlock();
    for (auto& waiter : waiters) EXPECT_TRUE((co_await waiter.join()).ok());
  }(order));
  // The expected 0 to 4 is spawn order, which is the order the waiters queued in.
  EXPECT_EQ(*order.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// with_timeout gives up after 20 ms while the mutex is held, so its result is false. After the
// unlock, the lock must be free rather than passed to the abandoned waiter.
TEST_F(AsyncMutexTest, CancelledWaiterDoesNotKeepTheLock) {
  AsyncMutex<> mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(run(with_timeout(
      [](AsyncMutex<>& m) -> awaitable<void> { auto guard = co_await m.lock(); }(mutex), 20ms)));
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value()) << "the lock went to a waiter that had given up";
}

// After the move, the moved-to guard still holds the lock and the emptied guard inside the
// optional has not released it. Leaving the scope destroys both and frees the mutex.
TEST_F(AsyncMutexTest, GuardReleasesOnDestructionAndMove) {
  AsyncMutex<int> mutex(7);
  {
    auto guard = mutex.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());
    auto moved = std::move(*guard);
    EXPECT_EQ(*moved, 7);
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace ovrel::runtime
