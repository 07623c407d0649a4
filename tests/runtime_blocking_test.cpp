/*
 * Tests run_blocking, the timer helpers sleep_for and with_timeout, and block_on. run_blocking
 * runs a plain function on a blocking pool and lets a coroutine await its result or its exception.
 * The checks cover which thread the function runs on and that its exception reaches the awaiter.
 * They also check that, with one io thread, a blocking wait does not starve io tasks, and that
 * block_on refuses to run from a runtime thread.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/run_blocking.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class RunBlockingTest : public test::RuntimeFixture {};

// The flags start at the opposite of what is expected, so the test passes only if the function
// really set both.
TEST_F(RunBlockingTest, RunsOnTheBlockingPoolAndReturnsTheValue) {
  struct Seen {
    bool in_pool = false;
    bool in_io = true;
  };
  auto [seen, value] = run([](Runtime& rt) -> awaitable<std::pair<Seen, std::string>> {
    Seen seen;
    std::string value = co_await run_blocking(rt, [&] {
      seen.in_pool = rt.in_blocking_pool();
      seen.in_io = rt.in_io_thread();
      return std::string("written");
    });
    co_return std::pair{seen, value};
  }(runtime_));
  EXPECT_TRUE(seen.in_pool);
  EXPECT_FALSE(seen.in_io);
  EXPECT_EQ(value, "written");
}

// The exception thrown inside the pool function comes back through the awaited result and out of
// run.
TEST_F(RunBlockingTest, RethrowsWhatTheFunctionThrows) {
  EXPECT_THROW(run(run_blocking(runtime_, []() -> int { throw std::runtime_error("disk full"); })),
               std::runtime_error);
}

// With a single io thread, a blocking function that waits for an io task can only finish if the io
// thread is free while it runs.
TEST(RunBlockingSingleIoThread, LeavesTheIoThreadFree) {
  Runtime rt(1, 1);
  rt.start();
  std::mutex mutex;
  std::condition_variable changed;
  bool io_task_ran = false;

  auto io_task = spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await sleep_for(5ms);
    std::lock_guard lock(mutex);
    io_task_ran = true;
    changed.notify_all();
  });
  // block_on waits from the test thread. The function waits up to 10 s for the io task's flag and
  // returns whether it saw it, so a busy io thread yields false after 10 s instead of hanging the
  // test.
  const bool saw_io_task = block_on(rt, run_blocking(rt, [&] {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return io_task_ran; });
  }));
  EXPECT_TRUE(saw_io_task);
  EXPECT_TRUE(block_on(rt, io_task.join()).ok());
}

class TimerTest : public test::RuntimeFixture {};

TEST_F(TimerTest, SleepLastsAtLeastItsDuration) {
  const auto start = std::chrono::steady_clock::now();
  run(sleep_for(20ms));
  // Only a lower bound is checked, because a sleep may overrun on a loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(TimerTest, TimeoutGivesTheValueOrNothing) {
  // with_timeout yields an optional: the value when the coroutine finishes in time, or nullopt
  // when the 10 ms limit ends the 10 minute sleep first.
  auto quick = run(with_timeout([]() -> awaitable<int> { co_return 5; }(), 10s));
  EXPECT_EQ(quick, 5);
  auto slow = run(with_timeout(
      []() -> awaitable<int> {
        co_await sleep_for(10min);
        co_return 6;
      }(),
      10ms));
  EXPECT_EQ(slow, std::nullopt);
}

// block_on called from a coroutine running on the runtime throws std::logic_error. The coroutine
// catches it and reports true.
TEST_F(TimerTest, BlockOnFromARuntimeThreadIsRefused) {
  auto refused = run([](Runtime& rt) -> awaitable<bool> {
    try {
      block_on(rt, sleep_for(1ms));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(runtime_));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace ovrel::runtime
