#include "runtime/waiter.h"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ovrel::runtime::detail {

namespace asio = boost::asio;

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<WakeReason> Waiter::wait(std::function<bool()> enlist) {
  // The lambda runs after the coroutine has suspended and before anything else can resume it.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WakeReason)>(
      [this, &enlist](auto handler) {
        // The coroutine's own executor; the type-erased handler would only offer one that cannot post.
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        arm(Handler(std::move(handler)), std::move(executor), enlist);
      },
      asio::use_awaitable);
}

void Waiter::arm(Handler handler, asio::any_io_executor executor, const std::function<bool()>& enlist) {
  if (enlist()) {
    complete({std::move(handler), std::move(executor)}, WakeReason::Notified);
    return;
  }
  std::unique_lock lock(mutex_);
  if (woken_) {
    const WakeReason reason = *woken_;
    lock.unlock();
    complete({std::move(handler), std::move(executor)}, reason);
    return;
  }
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }
  // Tracked work keeps the io_context running while the coroutine waits on a wake-up from elsewhere.
  handler_.emplace(Pending{std::move(handler), asio::prefer(executor, asio::execution::outstanding_work.tracked)});
}

void Waiter::cancel() {
  if (!claim()) return;
  if (cancel_hook_) cancel_hook_();
  wake(WakeReason::Cancelled);
}

std::optional<Waiter::Pending> Waiter::take_handler(WakeReason reason) {
  std::lock_guard lock(mutex_);
  woken_ = reason;
  return std::exchange(handler_, std::nullopt);
}

void Waiter::wake(WakeReason reason) {
  if (std::optional<Pending> pending = take_handler(reason)) complete(std::move(*pending), reason);
}

void Waiter::wake_here(WakeReason reason) {
  if (std::optional<Pending> pending = take_handler(reason)) complete_here(std::move(*pending), reason);
}

void Waiter::complete_here(Pending pending, WakeReason reason) {
  auto executor = pending.executor;
  asio::dispatch(executor, [handler = std::move(pending.handler), reason]() mutable {
    handler.get_cancellation_slot().clear();
    std::move(handler)(reason);
  });
}

void Waiter::complete(Pending pending, WakeReason reason) {
  // Resume through the awaiting coroutine's own executor (the task's own, for tasks), never inline on the
  // notifier's thread.
  auto executor = pending.executor;
  asio::post(executor, [handler = std::move(pending.handler), reason]() mutable {
    handler.get_cancellation_slot().clear();
    std::move(handler)(reason);
  });
}

}  // namespace ovrel::runtime::detail
