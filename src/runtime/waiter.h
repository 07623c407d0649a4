#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ovrel::runtime::detail {

enum class WakeReason { Notified, Closed, Cancelled, TimedOut };

// One suspended coroutine that is resumed exactly once, by whoever claims it first: a notifier of the
// structure it waits on, or the cancellation of the awaiting operation. Everything that waits in this
// toolkit parks on one of these, so cancellation and cross-thread wake-ups are solved in one place.
//
// A notifier claims the waiter under its own lock, hands over whatever it grants (a lock, an item), and
// then wakes it. A waiter cancelled first cannot be claimed any more, so nothing is ever handed to a
// coroutine that has stopped waiting.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // True for the first caller only.
  bool claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const { return claimed_.load(std::memory_order_acquire); }

  // Resumes the waiting coroutine with `reason`, or makes its wait return at once if it has not yet
  // suspended. Only the one who claimed may call it, once.
  void wake(WakeReason reason);
  // The same, but where this thread may run the coroutine's executor (a strand of it idle here, or the
  // executor's only thread), the coroutine runs at once, before this returns.
  void wake_here(WakeReason reason);

  // Runs after a cancellation has claimed the waiter, before it resumes; lets the owner re-grant what
  // the cancelled waiter was blocking.
  void on_cancel(std::function<void()> hook) { cancel_hook_ = std::move(hook); }

  // Suspends until woken. `enlist` runs once the coroutine is suspended and must, under its owner's
  // lock, either take what it waits for and return true (no wait), or queue this waiter and return
  // false. Running it only then means a coroutine that is already cancelled never gets queued.
  // Can be awaited once.
  boost::asio::awaitable<WakeReason> wait(std::function<bool()> enlist);

 private:
  using Handler = boost::asio::any_completion_handler<void(WakeReason)>;
  struct Pending {
    Handler handler;
    boost::asio::any_io_executor executor;
  };

  void arm(Handler handler, boost::asio::any_io_executor executor, const std::function<bool()>& enlist);
  void cancel();
  // Marks the waiter woken and takes its handler, if it has one yet.
  std::optional<Pending> take_handler(WakeReason reason);
  static void complete(Pending pending, WakeReason reason);
  static void complete_here(Pending pending, WakeReason reason);

  std::atomic<bool> claimed_{false};
  std::function<void()> cancel_hook_;
  std::mutex mutex_;
  std::optional<WakeReason> woken_;
  std::optional<Pending> handler_;
};

// Thrown out of a wait whose coroutine was cancelled, as Asio's own operations do.
[[noreturn]] void throw_cancelled();

}  // namespace ovrel::runtime::detail
