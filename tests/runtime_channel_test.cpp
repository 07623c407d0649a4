/*
 * Tests the bounded channel from make_channel, which returns a Sender and a Receiver sharing a
 * buffer of the given capacity. Senders can be copied, and the channel closes when the last sender
 * goes, when the receiver goes, or when either side calls close. Items already buffered still come
 * out, after which receive() gives nullopt. The tests cover try_send's Sent, Full and Closed
 * results, waiting and waking across threads, per-producer order under contention, timeouts that
 * must neither lose nor duplicate an item, and try_send_all.
 */
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::eventually;

class ChannelTest : public test::RuntimeFixture {};

// Closing from the sender side refuses new items but keeps the two buffered ones. The third
// receive finds the channel empty and closed, so it gives nullopt.
TEST_F(ChannelTest, CloseKeepsBufferedItemsForTheReceiver) {
  auto [tx, rx] = make_channel<std::string>(4);
  ASSERT_EQ(tx.try_send("a"), SendStatus::Sent);
  ASSERT_EQ(tx.try_send("b"), SendStatus::Sent);
  tx.close();
  EXPECT_EQ(tx.try_send("c"), SendStatus::Closed);

  auto drained = run([](Receiver<std::string>& rx) -> awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> seen;
    for (int i = 0; i < 3; ++i) seen.push_back(co_await rx.receive());
    co_return seen;
  }(rx));
  EXPECT_EQ(drained, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
}

// clone is a copy of tx, so destroying it leaves the channel open. Moving tx into gone and then
// destroying gone removes the last sender.
TEST_F(ChannelTest, DroppingTheLastSenderClosesAfterWhatIsBuffered) {
  auto [tx, rx] = make_channel<int>(4);
  {
    Sender<int> clone = tx;
    ASSERT_EQ(clone.try_send(1), SendStatus::Sent);
  }
  EXPECT_FALSE(rx.is_closed()) << "another sender is still alive";
  ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
  { Sender<int> gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  // is_closed is already true while two items are still buffered, so closed does not mean empty.
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(run(rx.receive()), 2);
  EXPECT_EQ(run(rx.receive()), std::nullopt);
}

// Each case fills a capacity-2 channel and then leaves it as is, closes the receiver, or destroys
// the receiver by moving it out. A third try_send must report Full only in the first case. In the
// other two cases Closed is reported, even though the buffer is also full.
TEST_F(ChannelTest, TrySendTellsFullFromClosed) {
  struct Case {
    const char* name;
    std::function<void(Receiver<int>&)> after_filling;
    SendStatus expected;
  };
  const std::vector<Case> cases = {
      {"full", [](Receiver<int>&) {}, SendStatus::Full},
      {"closed by receiver", [](Receiver<int>& rx) { rx.close(); }, SendStatus::Closed},
      {"receiver dropped", [](Receiver<int>& rx) { Receiver<int> gone = std::move(rx); }, SendStatus::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>(2);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
    c.after_filling(rx);
    EXPECT_EQ(tx.try_send(3), c.expected);
  }
}

// With capacity 1, the slot freed by try_receive takes exactly one more item. try_receive on an
// empty channel gives nullopt without waiting.
TEST_F(ChannelTest, FullChannelAcceptsAgainOnceAnItemIsTaken) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  ASSERT_EQ(tx.try_send(2), SendStatus::Full);
  ASSERT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST_F(ChannelTest, SendWaitsForRoomAndResumesWhenTheReceiverTakesOne) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  std::atomic<bool> sent{false};
  // The lambda captures its own copy of tx, so the channel has two senders and stays open while
  // the task waits.
  auto sender = spawn(runtime_.executor(), [&, tx = tx]() mutable -> awaitable<bool> {
    const bool ok = co_await tx.send(2);
    sent = true;
    co_return ok;
  });

  // However long we wait, the sender cannot get past a full channel.
  run(sleep_for(30ms));
  EXPECT_FALSE(sent.load());
  // size() is still 1, so the waiting send has not put its item in the buffer.
  EXPECT_EQ(rx.size(), 1u);

  // Taking item 1 frees the slot. The waiting send then completes with true, and its 2 is next in
  // line.
  EXPECT_EQ(rx.try_receive(), 1);
  auto result = run(sender.join());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(rx.try_receive(), 2);
}

// The sender waits on a full channel. Destroying the receiver ends that wait with false instead of
// leaving it blocked.
TEST_F(ChannelTest, WaitingSenderLearnsOfClosing) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  auto sender = spawn(runtime_.executor(), [tx = tx]() mutable -> awaitable<bool> { co_return co_await tx.send(2); });
  run(sleep_for(10ms));
  { Receiver<int> gone = std::move(rx); }
  auto result = run(sender.join());
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(*result);
}

// The receiver is moved into the task before any item exists. A send from a plain thread, not a
// runtime thread, must wake it.
TEST_F(ChannelTest, ReceiverWaitsForALaterSendFromAnotherThread) {
  auto [tx, rx] = make_channel<int>(4);
  auto receiver = spawn(runtime_.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::optional<int>> {
    co_return co_await rx.receive();
  });
  // The thread's copy of tx dies when the thread ends, but tx itself keeps the channel open.
  std::thread producer([tx = tx]() mutable { ASSERT_EQ(tx.try_send(42), SendStatus::Sent); });
  producer.join();
  auto result = run(receiver.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 42);
}

// Only one sender exists. Destroying it while the receiver waits on an empty channel ends the wait
// with nullopt.
TEST_F(ChannelTest, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  auto receiver = spawn(runtime_.executor(), [rx = std::move(rx)]() mutable -> awaitable<std::optional<int>> {
    co_return co_await rx.receive();
  });
  run(sleep_for(10ms));
  { Sender<int> gone = std::move(tx); }
  auto result = run(receiver.join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, std::nullopt);
}

// Six producers of 400 items each share a capacity of 3, so the buffer is full most of the time.
// Even indices use the awaiting send and odd indices poll try_send, so both paths compete.
TEST_F(ChannelTest, ManyProducersOnPoolThreadsKeepEachProducersOrder) {
  constexpr int kProducers = 6;
  constexpr int kItems = 400;
  auto [tx, rx] = make_channel<std::pair<int, int>>(3);
  std::vector<TaskHandle<>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(runtime_.executor(), [p, tx = tx]() mutable -> awaitable<void> {
      for (int i = 0; i < kItems; ++i) {
        if (i % 2 == 0) {
          co_await tx.send({p, i});
        } else {
          while (tx.try_send({p, i}) == SendStatus::Full) co_await sleep_for(std::chrono::microseconds(50));
        }
      }
    }));
  }
  { Sender<std::pair<int, int>> ours = std::move(tx); }

  // With the test's own sender dropped, the channel closes once every producer task has finished
  // and dropped its copy. That ends the receive loop.
  auto next_expected = run([](Receiver<std::pair<int, int>>& rx) -> awaitable<std::map<int, int>> {
    std::map<int, int> next;
    while (auto item = co_await rx.receive()) {
      auto [producer, index] = *item;
      // next[producer] starts at 0 as a map default. Any index that does not match it aborts,
      // returning key -1 mapped to that producer's number.
      if (next[producer] != index) co_return std::map<int, int>{{-1, producer}};
      ++next[producer];
    }
    co_return next;
  }(rx));

  ASSERT_EQ(next_expected.count(-1), 0u) << "producer " << next_expected[-1] << " was reordered";
  // Reaching 400 for every producer shows each item arrived once and in order, since a duplicate
  // or a gap would have failed the check above.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next_expected[p], kItems) << "producer " << p;
}

// The first receive times out on an empty channel. Item 5, sent afterwards, must still reach the
// next receive, so the abandoned wait did not take it.
TEST_F(ChannelTest, ReceiveThatTimesOutLosesNothing) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(run(with_timeout(rx.receive(), 20ms)), std::nullopt);
  ASSERT_EQ(tx.try_send(5), SendStatus::Sent);
  auto again = run(with_timeout(rx.receive(), 10s));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 5);
}

// The receive's item is taken (its waiter claimed by the send) after the deadline has passed but before
// the timeout has called the receive back: that call can no longer stop it, so the item comes out of
// the timed receive instead of vanishing with it.
TEST_F(ChannelTest, ItemTakenAsTheReceiveTimesOutIsGivenNotLost) {
  auto [tx, rx] = make_channel<int>(1);
  // The promise carries the receiving coroutine's executor to the holder thread once that
  // coroutine has started.
  std::promise<boost::asio::any_io_executor> receiving_strand;
  // Holds the receiving coroutine's strand from before its deadline to after it, then sends: the
  // timer's wake-up is queued there ahead of the receive's.
  std::thread holder([&tx, strand = receiving_strand.get_future()]() mutable {
    const boost::asio::any_io_executor on = strand.get();
    // Starting the hold at about 5 ms and keeping it for 80 ms spans the 30 ms deadline by a wide
    // margin.
    std::this_thread::sleep_for(5ms);
    boost::asio::post(on, [&tx] {
      std::this_thread::sleep_for(80ms);
      (void)tx.try_send(7);
    });
  });
  const std::optional<int> got =
      run([](std::promise<boost::asio::any_io_executor>& strand, Receiver<int>& rx) -> awaitable<std::optional<int>> {
        strand.set_value(co_await boost::asio::this_coro::executor);
        awaitable<std::optional<std::optional<int>>> timed = with_timeout(rx.receive(), 30ms);
        // received is nullopt when the timeout won, and otherwise holds whatever receive gave.
        std::optional<std::optional<int>> received = co_await std::move(timed);
        co_return received ? *received : std::nullopt;
      }(receiving_strand, rx));
  holder.join();
  const std::optional<int> left = rx.try_receive();
  // Either the timed receive returned 7 or the 7 stayed in the channel. The sum of the two
  // has_value flags must be 1, never 0 (lost) or 2 (duplicated).
  EXPECT_EQ(got.has_value() + left.has_value(), 1) << "the item must come out exactly once";
  // Whichever place has the item must hold 7. value_or(0) only matters when neither does, and the
  // check above already fails then.
  EXPECT_EQ(got ? *got : left.value_or(0), 7);
}

// The timed-out send of 2 never enters the buffer. After 1 is taken the channel is empty, and the
// freed slot accepts 3.
TEST_F(ChannelTest, SendThatTimesOutDeliversNothing) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(run(with_timeout(tx.send(2), 20ms)), std::nullopt);
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_EQ(tx.try_send(3), SendStatus::Sent) << "the abandoned send must not hold the freed slot";
}

// A writer that takes what is queued in bursts, as the WebSocket writer does: the first item waits, the
// rest are taken without waiting. The bursts it saw, in order.
struct BurstTaker {
  // mutex guards bursts, which take appends to while the test reads it through seen().
  std::mutex mutex;
  std::vector<std::vector<int>> bursts;
  // waiting is true only while take is parked in receive(), which tells the test that a send will
  // have to wake it.
  std::atomic<bool> waiting{false};

  awaitable<void> take(Receiver<int>& rx) {
    for (;;) {
      waiting = true;
      std::optional<int> first = co_await rx.receive();
      waiting = false;
      // nullopt means the channel is closed and drained, which ends the loop.
      if (!first) co_return;
      std::vector<int> burst{*first};
      while (std::optional<int> more = rx.try_receive()) burst.push_back(*more);
      std::lock_guard lock(mutex);
      bursts.push_back(std::move(burst));
    }
  }
  // Returns a copy made under the lock, so callers never read bursts while take is appending.
  std::vector<std::vector<int>> seen() {
    std::lock_guard lock(mutex);
    return bursts;
  }
};

// The receiving task and the first sending task run on one strand, so they never run at the same
// time.
TEST_F(ChannelTest, TrySendAllRunsAReceiverOnTheSendersStrandBeforeItReturns) {
  auto [tx, rx] = make_channel<int>(8);
  BurstTaker taker;
  const boost::asio::any_io_executor strand = boost::asio::make_strand(runtime_.executor());
  auto receiving = spawn(strand, [&]() { return taker.take(rx); });
  ASSERT_TRUE(run(eventually([&] { return taker.waiting.load(); })));
  // A predicate that never holds makes eventually simply wait out its 20 ms.
  run(eventually([] { return false; }, 20ms));  // the receiver is parked, not just about to be

  // From a task on the receiver's strand: the receiver has the whole burst when try_send_all returns.
  auto sending = spawn(strand, [&]() -> awaitable<std::vector<std::vector<int>>> {
    const std::vector<SendStatus> statuses = tx.try_send_all({1, 2, 3});
    EXPECT_EQ(statuses, std::vector<SendStatus>(3, SendStatus::Sent));
    co_return taker.seen();
  });
  const auto seen_at_return = run(sending.join());
  ASSERT_TRUE(seen_at_return.ok());
  // There is a single burst holding all three items. So the receiver ran and drained the buffer
  // inside try_send_all, before the task read seen().
  EXPECT_EQ(*seen_at_return, (std::vector<std::vector<int>>{{1, 2, 3}}));

  // From a thread that may not run the strand: woken later, still with the whole burst.
  ASSERT_TRUE(run(eventually([&] { return taker.waiting.load(); })));
  // From the test thread, try_send_all may return before the receiver runs, so the next check
  // polls until a second burst appears.
  EXPECT_EQ(tx.try_send_all({4, 5}), std::vector<SendStatus>(2, SendStatus::Sent));
  ASSERT_TRUE(run(eventually([&] { return taker.seen().size() == 2; })));
  EXPECT_EQ(taker.seen().back(), (std::vector<int>{4, 5}));

  // Closing makes take's receive return nullopt, so the receiving task ends and can be joined.
  tx.close();
  (void)run(receiving.join());
}

// With capacity 2, the third value finds the buffer full and is reported Full while the first two
// are Sent. After rx.close(), every value is reported Closed.
TEST_F(ChannelTest, TrySendAllReportsEachValue) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send_all({1, 2, 3}), (std::vector<SendStatus>{SendStatus::Sent, SendStatus::Sent, SendStatus::Full}));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  rx.close();
  EXPECT_EQ(tx.try_send_all({4}), std::vector<SendStatus>{SendStatus::Closed});
}

}  // namespace
}  // namespace ovrel::runtime
