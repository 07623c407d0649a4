#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ovrel::runtime {

// Suspends the coroutine for `duration` on its own executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `operation` with a deadline: true when it finished; otherwise it is cancelled and false. One that
// can no longer be called back when the deadline passes is waited for and counts as finished. An
// exception it throws is rethrown.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> operation,
                                          std::chrono::steady_clock::duration limit);

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::optional<T>& out) {
  out.emplace(co_await std::move(operation));
}
}  // namespace detail

// The value of `operation` if it finishes within `limit`, or as the deadline passes but too far along to
// be called back (its value may already be taken from a channel); nullopt when it was cancelled.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> operation,
                                                      std::chrono::steady_clock::duration limit) {
  std::optional<T> result;
  if (!co_await with_timeout(detail::store_result(std::move(operation), result), limit)) co_return std::nullopt;
  co_return result;
}

}  // namespace ovrel::runtime
