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

// Runs `operation` on the runtime and blocks the calling thread until it ends; rethrows what it throws.
// For threads outside the runtime only (start-up, shutdown, tests): from one of the runtime's own threads
// it would wait on itself, so it throws std::logic_error there.
template <class T>
T block_on(const Runtime& runtime, boost::asio::awaitable<T> operation) {
  if (runtime.in_io_thread() || runtime.in_blocking_pool()) {
    throw std::logic_error("block_on called from a runtime thread");
  }
  auto state = std::make_shared<detail::BlockOnState<T>>();
  boost::asio::co_spawn(detail::make_task_strand(runtime.executor()),
                        detail::block_on_body<T>(std::move(operation), state), boost::asio::detached);
  std::unique_lock lock(state->mutex);
  state->done_changed.wait(lock, [&] { return state->done; });
  if (state->failure) std::rethrow_exception(state->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace ovrel::runtime
