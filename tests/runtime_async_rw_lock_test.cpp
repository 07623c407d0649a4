/*
 * Tests AsyncRwLock, a reader-writer lock for coroutines. read() and write() are awaited for
 * guards, try_read() and try_write() return optional guards, and writes() reports how many writers
 * have been let in. The tests check that readers share the lock and that writers exclude readers
 * and each other. They also check that a queued writer holds back readers who arrive after it,
 * that a writer abandoned by with_timeout stops doing so, and when the write count moves.
 */
#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/async_rw_lock.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;

class AsyncRwLockTest : public test::RuntimeFixture {};

// Each reader keeps its guard while waiting for all five to be counted inside. If readers excluded
// each other, the first reader would wait alone and eventually would return false.
TEST_F(AsyncRwLockTest, ReadersHoldTheLockTogether) {
  constexpr int kReaders = 5;
  AsyncRwLock<int> cell(1);
  std::atomic<int> holding{0};
  std::vector<TaskHandle<bool>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(spawn(runtime_.executor(), [&]() -> awaitable<bool> {
      auto guard = co_await cell.read();
      ++holding;
      // Only possible if every reader is inside at once.
      co_return co_await eventually([&] { return holding.load() == kReaders; });
    }));
  }
  for (auto& reader : readers) {
    auto all_inside = run(reader.join());
    ASSERT_TRUE(all_inside.ok());
    EXPECT_TRUE(*all_inside);
  }
}

// Three writers each add one 30 times, and four readers take the lock 30 times each. A writer that
// finds another writer or a reader inside counts a violation, and so does a reader that finds a
// writer.
TEST_F(AsyncRwLockTest, WritersExcludeReadersAndEachOther) {
  AsyncRwLock<int> cell(0);
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> violations{0};
  std::vector<TaskHandle<>> tasks;
  for (int w = 0; w < 3; ++w) {
    tasks.push_back(spawn(runtime_.executor(), [&]() -> awaitable<void> {
      for (int r = 0; r < 30; ++r) {
        auto guard = co_await cell.write();
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) ++violations;
        // Reading before the sleep and writing after it loses an increment if writers overlap,
        // which the final total of 90 would expose.
        const int seen = *guard;
        co_await sleep_for(std::chrono::microseconds(100));
        *guard = seen + 1;
        writers_inside.fetch_sub(1);
      }
    }));
  }
  for (int r = 0; r < 4; ++r) {
    tasks.push_back(spawn(runtime_.executor(), [&]() -> awaitable<void> {
      for (int i = 0; i < 30; ++i) {
        auto guard = co_await cell.read();
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0) ++violations;
        co_await sleep_for(std::chrono::microseconds(100));
        readers_inside.fetch_sub(1);
      }
    }));
  }
  for (auto& task : tasks) ASSERT_TRUE(run(task.join()).ok());
  EXPECT_EQ(violations.load(), 0);
  // 3 writers × 30 rounds = 90.
  EXPECT_EQ(*cell.try_read().value(), 90);
}

// The outer coroutine holds a read guard, spawns a writer that must wait, and yields once so the
// writer queues. A new try_read must then fail, even though only a reader holds the lock.
TEST_F(AsyncRwLockTest, AWaitingWriterHoldsBackNewReaders) {
  AsyncRwLock<> lock;
  run([](AsyncRwLock<>& lock) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto reading = co_await lock.read();
    auto writer = spawn(executor, [&lock]() -> awaitable<void> { auto guard = co_await lock.write(); });
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_FALSE(lock.try_read().has_value()) << "a reader overtook the waiting writer";
    // Dropping the only read guard lets the writer in. Once it finishes and releases the lock,
    // reading is possible again.
    reading.unlock();
    EXPECT_TRUE((co_await writer.join()).ok());
    EXPECT_TRUE(lock.try_read().has_value());
  }(lock));
}

// The writer wraps write() in a 20 ms timeout and returns whether it got the lock. The second
// reader is spawned after the writer has queued, so it starts out waiting behind it.
TEST_F(AsyncRwLockTest, AWriterThatGivesUpLetsTheReadersBehindItIn) {
  AsyncRwLock<> lock;
  run([](AsyncRwLock<>& lock) -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto reading = co_await lock.read();
    auto writer = spawn(executor, [&lock]() -> awaitable<bool> {
      co_return co_await with_timeout([](AsyncRwLock<>& l) -> awaitable<void> { auto g = co_await l.write(); }(lock),
                                      20ms);
    });
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    std::atomic<bool> second_reader_in{false};
    auto reader = spawn(executor, [&]() -> awaitable<void> {
      auto guard = co_await lock.read();
      second_reader_in = true;
    });
    auto writer_result = co_await writer.join();
    // The task must finish normally with the value false, meaning with_timeout gave up before the
    // write was granted.
    EXPECT_TRUE(writer_result.ok() && !*writer_result) << "the writer should have timed out";
    // The first reader still holds its lock: the second gets in only because the writer left the queue.
    EXPECT_TRUE(co_await test::eventually([&] { return second_reader_in.load(); }));
    EXPECT_TRUE((co_await reader.join()).ok());
  }(lock));
}

// The write count moves when a writer is let in, before it changes anything, and never for readers: a
// count read under a read guard and found again later means the value is what it was.
TEST_F(AsyncRwLockTest, TheWriteCountMovesWhenAWriterGetsIn) {
  AsyncRwLock<int> cell(0);
  // A new cell starts with a count of zero.
  EXPECT_EQ(cell.writes(), 0u);
  run([](AsyncRwLock<int>& cell) -> awaitable<void> {
    {
      auto guard = co_await cell.read();
      // Holding a read guard leaves the count unchanged.
      EXPECT_EQ(cell.writes(), 0u);
    }
    {
      auto guard = co_await cell.write();
      EXPECT_EQ(cell.writes(), 1u) << "counted while the writer holds the lock";
    }
    // try_write also counts as a writer let in, which takes the count to 2. While its guard lives,
    // readers are refused.
    auto guard = cell.try_write();
    EXPECT_TRUE(guard.has_value());
    EXPECT_EQ(cell.writes(), 2u);
    EXPECT_FALSE(cell.try_read().has_value());
    co_return;
  }(cell));
  // The count is still 2 after every guard is gone, so releasing a write guard does not move it.
  EXPECT_EQ(cell.writes(), 2u);
}

}  // namespace
}  // namespace ovrel::runtime
