#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/app_error.h"
#include "runtime/serial_executor.h"
#include "runtime/waiter.h"

namespace ovrel::runtime {

// The text of an exception a task ended with ("unknown exception" for one that is not a std::exception).
std::string describe_failure(std::exception_ptr failure);

namespace detail {

// What a task and its handles share: the abort flag, the cancellation signal, completion.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  // Sets the flag at once; the cancellation reaches the task's pending operation through its executor.
  void abort();
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  void finish();
  boost::asio::awaitable<void> wait_finished();

 private:
  boost::asio::any_io_executor executor_;     // the task's own, serial
  boost::asio::cancellation_signal signal_;  // used on executor_ only
  std::atomic<bool> aborted_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> joiners_;
};

}  // namespace detail

// Given to a task body so it can check, after each co_await and before any side effect, whether it has
// been aborted meanwhile. Cancellation alone cannot promise that: an operation that already completed
// resumes the task normally even if abort() came in just after.
class AbortToken {
 public:
  AbortToken() = default;
  explicit AbortToken(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}

  bool aborted() const { return control_ && control_->aborted(); }
  // Throws operation_aborted when aborted, unwinding the task as a cancelled operation would.
  void throw_if_aborted() const {
    if (aborted()) detail::throw_cancelled();
  }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

namespace detail {

template <class T>
struct TaskState {
  explicit TaskState(std::shared_ptr<TaskControl> control) : control(std::move(control)) {}

  std::shared_ptr<TaskControl> control;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::optional<std::string> failure;
  std::atomic<bool> taken{false};
};

template <class T, class F>
boost::asio::awaitable<void> run_task(F callable, std::shared_ptr<TaskState<T>> state) {
  AbortToken token(state->control);
  std::optional<F> body(std::move(callable));
  try {
    // co_spawn runs a coroutine inline up to its first suspension; start on the task's executor instead,
    // so that spawn() never runs task code on the caller's thread and an abort right after spawn() holds.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (!token.aborted()) {
      auto invoke = [&] {
        if constexpr (std::is_invocable_v<F&, AbortToken>) {
          return (*body)(token);
        } else {
          return (*body)();
        }
      };
      if constexpr (std::is_void_v<T>) {
        co_await invoke();
        state->value = true;
      } else {
        state->value.emplace(co_await invoke());
      }
    }
  } catch (...) {
    if (!token.aborted()) state->failure = describe_failure(std::current_exception());
  }
  // What the body captured (a channel's receiving half, say) is released before anyone learns the end.
  body.reset();
  state->control->finish();
}

}  // namespace detail

// Owns the right to abort a spawned task and to await its end. Dropping the handle leaves the task
// running.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Stops the task: it ends at its pending co_await, and its own abort checks see the flag at once.
  void abort() {
    if (state_) state_->control->abort();
  }
  bool is_finished() const { return !state_ || state_->control->finished(); }

  // Waits for the task to end: its value, or Internal "task aborted" / "task failed: {}". Any number of
  // coroutines may wait; a value is handed to the first of them only.
  boost::asio::awaitable<Result<T>> join() {
    if (!state_) co_return AppError::internal("task handle is empty");
    co_await state_->control->wait_finished();
    // Written before the task finished; the wake-up orders those writes before these reads.
    if (state_->failure) co_return AppError::internal("task failed: " + *state_->failure);
    if (!state_->value) co_return AppError::internal("task aborted");
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>();
    } else {
      if (state_->taken.exchange(true)) co_return AppError::internal("task result already taken");
      co_return std::move(*state_->value);
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class F>
using TaskAwaitable = typename std::conditional_t<std::is_invocable_v<F&, AbortToken>,
                                                  std::invoke_result<F&, AbortToken>, std::invoke_result<F&>>::type;

// Starts `body` on `executor`, serially: on a strand of its own unless one thread runs the executor.
// `body` is a callable returning an awaitable, taking an AbortToken or nothing; it is kept alive for the
// whole run of the task.
template <class F>
auto spawn(const boost::asio::any_io_executor& executor, F body) -> TaskHandle<typename TaskAwaitable<F>::value_type> {
  using T = typename TaskAwaitable<F>::value_type;
  boost::asio::any_io_executor serial = serial_executor(executor);
  auto control = std::make_shared<detail::TaskControl>(serial);
  auto state = std::make_shared<detail::TaskState<T>>(control);
  // The completion handler keeps the signal alive for as long as co_spawn may touch its slot.
  boost::asio::co_spawn(serial, detail::run_task<T>(std::move(body), state),
                        boost::asio::bind_cancellation_slot(control->slot(), [control](std::exception_ptr) {}));
  return TaskHandle<T>(std::move(state));
}

// Awaits `work` while holding `keep`, for work that refers to what `keep` owns.
template <class T>
boost::asio::awaitable<T> holding(std::shared_ptr<const void> keep, boost::asio::awaitable<T> work) {
  T done = co_await std::move(work);
  co_return done;
}

}  // namespace ovrel::runtime
