/*
 * Debounces calls. note() pushes a shared deadline forward and starts at most one waiting
 * coroutine. That coroutine sleeps until the deadline, rechecks it under the mutex, and runs the
 * action once the deadline has stopped moving. The coroutine holds its own shared_ptr to State, so
 * that state stays alive while it waits.
 */
#include "runtime/after_quiet.h"

#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovrel::runtime {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct AfterQuiet::State {
  asio::any_io_executor executor;
  Clock::duration quiet;
  std::function<void()> action;
  std::mutex mutex;
  Clock::time_point due;
  bool waiting = false;
};

namespace {

asio::awaitable<void> wait_then_act(std::shared_ptr<AfterQuiet::State> state) {
  asio::steady_timer timer(state->executor);
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard lock(state->mutex);
      due = state->due;
      // A note during the sleep moved due later, so the loop sleeps again. Clearing waiting under
      // the same lock lets the next note spawn a fresh coroutine, even while the action is
      // running.
      if (Clock::now() >= due) {
        state->waiting = false;
        break;
      }
    }
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
  }
  state->action();
}

}  // namespace

AfterQuiet::AfterQuiet(asio::any_io_executor executor, Clock::duration quiet, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->quiet = quiet;
  state_->action = std::move(action);
}

void AfterQuiet::note() {
  {
    std::lock_guard lock(state_->mutex);
    state_->due = Clock::now() + state_->quiet;
    if (state_->waiting) return;
    state_->waiting = true;
  }
  asio::co_spawn(state_->executor, wait_then_act(state_), asio::detached);
}

}  // namespace ovrel::runtime
