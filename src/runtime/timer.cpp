#include "runtime/timer.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovrel::runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<void> noting_end(asio::awaitable<void> operation, bool& finished) {
  co_await std::move(operation);
  finished = true;
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> operation, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Whether it finished, not which side came first: one too far along to be called back at the deadline
  // (a receive already handed its item) has had its effect, and "timed out" would lose what it took.
  bool finished = false;
  asio::awaitable<void> noted = noting_end(std::move(operation), finished);
  (void)co_await (std::move(noted) || sleep_for(limit));
  co_return finished;
}

}  // namespace ovrel::runtime
