#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ovrel::runtime {

// Suspends the coroutine for `duration` on its own executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `operation` with a deadline: true when it finished in time; otherwise it is cancelled and false.
// An exception it throws is rethrown.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> operation,
                                          std::chrono::steady_clock::duration limit);

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::optional<T>& out) {
  out.emplace(co_await std::move(operation));
}
}  // namespace detail

// The value of `operation` if it finishes within `limit`; nullopt when the deadline passes first (the
// operation is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  std::optional<T> result;
  if (!co_await with_timeout(detail::store_result(std::move(operation), result), limit)) co_return std::nullopt;
  co_return result;
}

}  // namespace ovrel::runtime
