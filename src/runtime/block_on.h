#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ovrel::runtime {

namespace detail {

template <class T>
struct BlockOnState {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr failure;
};

template <class T>
boost::asio::awaitable<void> block_on_body(boost::asio::awaitable<T> operation, std::shared_ptr<BlockOnState<T>> state) {
  try {
    // co_spawn would run the start inline on the blocked caller's thread; run all of it on the runtime.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
    } else {
      auto value = co_await std::move(operation);
      std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(value));
    }
  } catch (...) {
    std::lock_guard lock(state->mutex);
    state->failure = std::current_exception();
  }
  std::lock_guard lock(state->mutex);
  state->done = true;
  state->done_changed.notify_all();
}

}  // namespace detail

// An operation running on the runtime whose end a thread outside it waits for later, so that thread can
// do its own work meanwhile (start-up opens the window while the state is read).
template <class T>
class Started {
 public:
  explicit Started(std::shared_ptr<detail::BlockOnState<T>> state) : state_(std::move(state)) {}

  // Blocks until the operation ends; rethrows what it threw. Once only.
  T get() {
    std::unique_lock lock(state_->mutex);
    state_->done_changed.wait(lock, [&] { return state_->done; });
    if (state_->failure) std::rethrow_exception(state_->failure);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::BlockOnState<T>> state_;
};

// Starts `operation` on the runtime; for threads outside the runtime only, as block_on.
template <class T>
Started<T> start_on(const Runtime& runtime, boost::asio::awaitable<T> operation) {
  if (runtime.in_io_thread() || runtime.in_blocking_pool()) {
    throw std::logic_error("start_on called from a runtime thread");
  }
  auto state = std::make_shared<detail::BlockOnState<T>>();
  boost::asio::co_spawn(serial_executor(runtime.executor()),
                        detail::block_on_body<T>(std::move(operation), state), boost::asio::detached);
  return Started<T>(std::move(state));
}

// Runs `operation` on the runtime and blocks the calling thread until it ends; rethrows what it throws.
// For threads outside the runtime only (start-up, shutdown, tests): from one of the runtime's own threads
// it would wait on itself, so it throws std::logic_error there.
template <class T>
T block_on(const Runtime& runtime, boost::asio::awaitable<T> operation) {
  if (runtime.in_io_thread() || runtime.in_blocking_pool()) {
    throw std::logic_error("block_on called from a runtime thread");
  }
  return start_on(runtime, std::move(operation)).get();
}

}  // namespace ovrel::runtime
