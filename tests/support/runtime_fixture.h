#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"

namespace ovrel::test {

// A started multi-threaded runtime, so that tests exercise the toolkit across real pool threads.
class RuntimeFixture : public ::testing::Test {
 protected:
  RuntimeFixture() : runtime_(4, 2) { runtime_.start(); }

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime::block_on(runtime_, std::move(operation));
  }

  runtime::Runtime runtime_;
};

// Polls `condition` on the calling coroutine until it holds or `limit` passes; generous limits keep this
// free of timing assumptions on a loaded machine.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
  }
  co_return true;
}

}  // namespace ovrel::test
