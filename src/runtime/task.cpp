/*
 * Turns a task's exception into text and implements TaskControl's abort, completion and joining.
 * Joiners enlist, and finish() drains them, under the same mutex, so each joiner either sees the
 * finished flag or is in the list that finish() wakes.
 */
#include "runtime/task.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace ovrel::runtime {

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace detail {

namespace asio = boost::asio;

void TaskControl::abort() {
  aborted_.store(true, std::memory_order_release);
  if (finished()) return;
  // The signal is emitted only on the task's serial executor; the recheck skips tasks that ended
  // before this handler ran.
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskControl::finish() {
  std::vector<std::shared_ptr<Waiter>> joiners;
  {
    std::lock_guard lock(mutex_);
    finished_.store(true, std::memory_order_release);
    joiners.swap(joiners_);
  }
  for (auto& joiner : joiners) {
    if (joiner->claim()) joiner->wake(WakeReason::Notified);
  }
}

asio::awaitable<void> TaskControl::wait_finished() {
  if (finished()) co_return;
  auto waiter = std::make_shared<Waiter>();
  auto enlist = [this, &waiter] {
    std::lock_guard lock(mutex_);
    if (finished()) return true;
    joiners_.push_back(waiter);
    return false;
  };
  if (co_await waiter->wait(enlist) == WakeReason::Cancelled) throw_cancelled();
}

}  // namespace detail
}  // namespace ovrel::runtime
