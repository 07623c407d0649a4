/*
 * Exercises spawn and TaskHandle on the runtime. join yields the coroutine's value, or an error
 * carrying its exception text. abort ends a task parked on a channel, lets a task that checks its
 * AbortToken skip its side effect, and keeps a body that has not started from running at all.
 * Dropping the handle leaves the task running, and several coroutines can join one task.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/run_blocking.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class TaskTest : public test::RuntimeFixture {};

TEST_F(TaskTest, JoinGivesTheValue) {
  auto task = spawn(runtime_.executor(), []() -> awaitable<int> {
    co_await sleep_for(1ms);
    co_return 41 + 1;
  });
  // run, from the fixture, waits for the join; the value computed as 41 + 1 must come back as 42
  // unchanged.
  auto result = run(task.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(TaskTest, AFailingTaskReportsItsFailure) {
  auto task = spawn(runtime_.executor(), []() -> awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  auto result = run(task.join());
  ASSERT_FALSE(result.ok());
  // The exception text is kept behind a fixed prefix, so "boom" is reported as "task failed:
  // boom".
  EXPECT_EQ(result.error().message(), "task failed: boom");
}

TEST_F(TaskTest, AbortEndsATaskParkedOnAPendingOperation) {
  auto [tx, rx] = make_channel<int>(1);
  std::atomic<int> side_effects{0};
  auto task = spawn(runtime_.executor(), [&, rx = std::move(rx)]() mutable -> awaitable<void> {
    co_await rx.receive();
    ++side_effects;
  });
  // Gives the task time to reach the receive and park on it before abort is called.
  run(sleep_for(10ms));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  auto result = run(task.join());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "task aborted");
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(side_effects.load(), 0);
  // The receiver was moved into the coroutine, so once the aborted task is gone the sender finds
  // the channel closed.
  EXPECT_EQ(tx.try_send(1), SendStatus::Closed) << "the aborted task's receiver should be gone";
}

// The operation the task awaits completes normally although abort() came first (a plain post ignores
// cancellation): only the task's own check after the co_await can stop it before its side effect.
TEST_F(TaskTest, AbortStopsATaskBeforeItsNextSideEffect) {
  // Shared and filled in after spawn, so the body can abort its own task through it.
  auto handle = std::make_shared<TaskHandle<>>();
  auto [go_tx, go_rx] = make_oneshot<bool>();
  std::atomic<int> side_effects{0};
  std::atomic<bool> resumed{false};
  *handle = spawn(runtime_.executor(), [&, go = std::move(go_rx)](AbortToken abort) mutable -> awaitable<void> {
    co_await go.receive();
    handle->abort();
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    resumed = true;
    if (abort.aborted()) co_return;
    ++side_effects;
  });
  go_tx.send(true);
  (void)run(handle->join());
  // The join result is ignored; the test checks only that the body resumed and then skipped its
  // side effect.
  EXPECT_TRUE(resumed.load());
  EXPECT_EQ(side_effects.load(), 0);
}

// With its only io thread held up, the runtime cannot start the task before abort() comes.
TEST(TaskAbortBeforeStart, KeepsTheBodyFromRunning) {
  Runtime rt(1, 1);
  rt.start();
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  // Holds the single io thread until release is set, so the spawned task is queued but cannot
  // start.
  boost::asio::post(rt.executor(), [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
  });

  std::atomic<bool> ran{false};
  auto task = spawn(rt.executor(), [&]() -> awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_FALSE(ran.load()) << "spawn must not run the body on the caller's thread";
  task.abort();
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  // block_on is used because this test has no fixture; once released, the queued task reports that
  // it was aborted and never ran its body.
  auto result = block_on(rt, task.join());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "task aborted");
  EXPECT_FALSE(ran.load());
}

TEST_F(TaskTest, DroppingTheHandleLeavesTheTaskRunning) {
  auto [tx, rx] = make_channel<int>(1);
  {
    auto task = spawn(runtime_.executor(), [tx = tx]() mutable -> awaitable<void> {
      co_await sleep_for(5ms);
      co_await tx.send(7);
    });
  }
  { Sender<int> ours = std::move(tx); }
  // The block above dropped the test's sender, so the task holds the only one; receiving 7 proves
  // the task outlived its handle. The 10 s timeout bounds the wait.
  auto got = run(with_timeout(rx.receive(), 10s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
}

TEST_F(TaskTest, SeveralCoroutinesCanAwaitTheSameTask) {
  auto [tx, rx] = make_oneshot<int>();
  // The handle is shared so the three joiner coroutines can each hold the same task.
  auto task = std::make_shared<TaskHandle<>>(spawn(runtime_.executor(), [rx = std::move(rx)]() mutable -> awaitable<void> {
    co_await rx.receive();
  }));
  std::atomic<int> joined{0};
  std::vector<TaskHandle<>> joiners;
  for (int i = 0; i < 3; ++i) {
    joiners.push_back(spawn(runtime_.executor(), [&joined, task]() -> awaitable<void> {
      (void)co_await task->join();
      ++joined;
    }));
  }
  run(sleep_for(10ms));
  // No joiner may finish while the task is still waiting on the oneshot.
  EXPECT_EQ(joined.load(), 0);
  tx.send(1);
  for (auto& joiner : joiners) ASSERT_TRUE(run(joiner.join()).ok());
  EXPECT_EQ(joined.load(), 3);
}

}  // namespace
}  // namespace ovrel::runtime
