/*
 * Tests the one-shot channel from make_oneshot, a sender and a receiver for a single value.
 * receive() gives the value, or nullopt if the sender was destroyed without sending. Once the
 * receiver is gone, is_closed turns true and send returns false. The tests also check that a value
 * sent before the receiver waits is kept, and that a receive that timed out can be retried.
 */
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class OneshotTest : public test::RuntimeFixture {};

TEST_F(OneshotTest, ReceiverWaitsForAValueSentFromAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  auto receiver = spawn(runtime_.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::optional<std::string>> {
    co_return co_await rx.receive();
  });
  // The 10 ms sleep lets the receiver park first, so the send from a plain thread must wake it.
  run(sleep_for(10ms));
  std::thread replier([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
  replier.join();
  auto result = run(receiver.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "done");
}

TEST_F(OneshotTest, ValueSentBeforeTheReceiverWaitsIsKept) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(run(rx.receive()), 3);
}

TEST_F(OneshotTest, DroppedSenderIsSeenAsDropped) {
  struct Case {
    const char* name;
    bool drop_while_waiting;
  };
  // The first case destroys the sender before the receiver starts, and the second while it waits.
  // Both must end in nullopt.
  for (const Case c : {Case{"before the wait", false}, Case{"during the wait", true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_oneshot<int>();
    // Holding the sender in an optional lets the test destroy it at a chosen point with reset().
    std::optional<OneshotSender<int>> sender(std::move(tx));
    if (!c.drop_while_waiting) sender.reset();
    auto receiver = spawn(runtime_.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::optional<int>> {
      co_return co_await rx.receive();
    });
    if (c.drop_while_waiting) {
      run(sleep_for(10ms));
      sender.reset();
    }
    auto result = run(receiver.join());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, std::nullopt);
  }
}

TEST_F(OneshotTest, SenderLearnsThatTheReceiverIsGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

// The timed-out receive leaves rx usable, and the value sent afterwards arrives on the next
// receive.
TEST_F(OneshotTest, ReceiveThatTimesOutCanBeRetried) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(run(with_timeout(rx.receive(), 20ms)), std::nullopt);
  EXPECT_TRUE(tx.send(9));
  auto again = run(with_timeout(rx.receive(), 10s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 9);
}

}  // namespace
}  // namespace ovrel::runtime
