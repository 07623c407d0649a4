#include <atomic>
#include <cstdint>

#include <gtest/gtest.h>

#include "runtime/task.h"
#include "runtime/timer.h"
#include "runtime/watermark.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class WatermarkTest : public test::RuntimeFixture {};

// Each case raises the level (or not) while a wait with a deadline is parked on level 5.
TEST_F(WatermarkTest, DeadlineWaitTellsWhetherTheLevelCame) {
  struct Case {
    const char* name;
    std::uint64_t raised_to;  // 0: never raised
    bool before_waiting;
    std::chrono::milliseconds limit;
    bool reached;
  };
  const Case cases[] = {
      {"already there", 7, true, 10s, true},
      {"rises to it while waiting", 5, false, 10s, true},
      {"rises past it while waiting", 9, false, 10s, true},
      {"rises short of it", 4, false, 50ms, false},
      {"never rises", 0, false, 50ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watermark mark;
    if (c.before_waiting) mark.raise(c.raised_to);
    auto waiting = spawn(runtime_.executor(), [&mark, limit = c.limit]() -> awaitable<bool> {
      co_return co_await mark.reached_within(5, limit);
    });
    if (!c.before_waiting && c.raised_to > 0) {
      run(sleep_for(10ms));
      mark.raise(c.raised_to);
    }
    auto result = run(waiting.join());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, c.reached);
  }
}

TEST_F(WatermarkTest, AWaitThatTimedOutLeavesNothingInTheWayOfTheNext) {
  Watermark mark;
  EXPECT_FALSE(run(mark.reached_within(3, 10ms)));
  auto waiting = spawn(runtime_.executor(),
                       [&mark]() -> awaitable<bool> { co_return co_await mark.reached_within(3, 10s); });
  run(sleep_for(10ms));
  mark.raise(3);
  auto result = run(waiting.join());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
}

// Waits parked together, each with a deadline of its own, in the order they start: each ends at its
// own deadline (a later wait with an earlier deadline included), and the one with none near is still
// there for the rise.
TEST_F(WatermarkTest, WaitsTogetherEachEndAtTheirOwnDeadline) {
  Watermark mark;
  auto wait = [this, &mark](std::chrono::milliseconds limit) {
    return spawn(runtime_.executor(),
                 [&mark, limit]() -> awaitable<bool> { co_return co_await mark.reached_within(5, limit); });
  };
  const auto start = std::chrono::steady_clock::now();
  auto patient = wait(20s);
  run(sleep_for(10ms));
  auto late = wait(150ms);
  auto early = wait(30ms);
  for (auto* handle : {&early, &late}) {
    auto result = run(handle->join());
    ASSERT_TRUE(result.ok());
    EXPECT_FALSE(*result);
  }
  // Ended by their own deadlines, not by the patient wait's twenty seconds away.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(patient.is_finished());
  mark.raise(5);
  auto result = run(patient.join());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
}

TEST_F(WatermarkTest, AbortEndsADeadlineWait) {
  Watermark mark;
  std::atomic<bool> went_on{false};
  auto task = spawn(runtime_.executor(), [&]() -> awaitable<void> {
    co_await mark.reached_within(1, 10s);
    went_on = true;
  });
  run(sleep_for(10ms));
  task.abort();
  auto result = run(task.join());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "task aborted");
  EXPECT_FALSE(went_on.load());
}

}  // namespace
}  // namespace ovrel::runtime
