#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "runtime/runtime.h"
#include "runtime/waiter.h"

namespace ovrel::runtime {

namespace detail {

template <class R>
struct BlockingJob {
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
  std::exception_ptr failure;
};

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its value (an exception it
// throws is rethrown here). The io thread is free meanwhile. If the awaiting coroutine is cancelled it
// stops waiting, but `fn` still runs to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor blocking_executor, F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto waiter = std::make_shared<detail::Waiter>();
  auto enlist = [&] {
    boost::asio::post(blocking_executor, [job, waiter, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          job->value = true;
        } else {
          job->value.emplace(fn());
        }
      } catch (...) {
        job->failure = std::current_exception();
      }
      if (waiter->claim()) waiter->wake(detail::WakeReason::Notified);
    });
    return false;
  };
  if (co_await waiter->wait(enlist) == detail::WakeReason::Cancelled) detail::throw_cancelled();
  if (job->failure) std::rethrow_exception(job->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Runtime& runtime, F fn) {
  return run_blocking(runtime.blocking_executor(), std::move(fn));
}

}  // namespace ovrel::runtime
