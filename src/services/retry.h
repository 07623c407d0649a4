#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "runtime/timer.h"

namespace ovrel {

// Resolume answers 412 while it is still busy with an earlier change; such answers are worth retrying.
struct RetryPolicy {
  std::uint32_t max_retries = 3;
  std::uint64_t base_delay_ms = 500;
};

// The pause before the retry that follows attempt `attempt` (0-based): base × 2^attempt, times `scale`
// (tests shrink it).
std::chrono::steady_clock::duration retry_pause(const RetryPolicy& policy, std::uint32_t attempt, double scale = 1.0);

bool is_retryable(const AppError& error);

// Runs `attempt` (a callable returning awaitable<Result<T>>) until it succeeds, fails with anything but a
// 412, or has been retried max_retries times.
template <class T, class Attempt>
boost::asio::awaitable<Result<T>> with_retry(RetryPolicy policy, Attempt attempt, double pause_scale = 1.0) {
  for (std::uint32_t n = 0;; ++n) {
    auto step = attempt();
    Result<T> result = co_await std::move(step);
    if (result.ok() || !is_retryable(result.error()) || n >= policy.max_retries) co_return result;
    const auto pause = retry_pause(policy, n, pause_scale);
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace ovrel
