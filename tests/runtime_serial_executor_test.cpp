/*
 * Checks serial_executor on a running Runtime. With one or four io threads, 2000 handlers posted
 * through it must run one at a time and in the order they were posted. It returns the executor it
 * was given only when the context runs on a single thread, either because the Runtime has one io
 * thread or because mark_single_threaded was called.
 */
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <ostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/serial_executor.h"

namespace ovrel::runtime {
namespace {

namespace asio = boost::asio;

// One table row: the io thread count handed to Runtime, and whether serial_executor is expected to
// return the runtime's executor unchanged.
struct Case {
  const char* name;
  std::size_t io_threads;
  bool same_executor;  // no strand needed: one thread already keeps the handlers apart
};

// GoogleTest calls this to print a parameter, so failure messages show the row name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SerialExecutorTest : public ::testing::TestWithParam<Case> {};

TEST_P(SerialExecutorTest, HandlersNeverOverlapAndRunInOrder) {
  Runtime runtime(GetParam().io_threads, 1);
  runtime.start();
  const asio::any_io_executor serial = serial_executor(runtime.executor());
  // With one io thread, the runtime's own executor comes back unchanged; with four,
  // serial_executor returns a different executor.
  EXPECT_EQ(serial == runtime.executor(), GetParam().same_executor);

  constexpr int kHandlers = 2000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int next = 0;  // touched by the handlers only
  int out_of_order = 0;
  std::promise<void> done;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(serial, [&, i] {
      // inside is already above zero only when another handler has not yet left, so each late
      // entrant adds one overlap.
      if (inside.fetch_add(1) != 0) ++overlaps;
      if (next++ != i) ++out_of_order;
      // The busy loop keeps each handler inside long enough for any overlap to show up with four
      // threads.
      for (volatile int spin = 0; spin < 200; ++spin) {
      }
      inside.fetch_sub(1);
      if (i == kHandlers - 1) done.set_value();
    });
  }
  // Only the last handler sets the promise; the 30 s limit turns a hang into a test failure
  // instead of blocking the suite.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  runtime.stop();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(next, kHandlers);
}

INSTANTIATE_TEST_SUITE_P(Table, SerialExecutorTest,
                         ::testing::Values(Case{"one_io_thread", 1, true}, Case{"four_io_threads", 4, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerialExecutor, AContextNoRuntimeMarkedGetsAStrand) {
  asio::io_context context;
  const asio::any_io_executor plain = context.get_executor();
  // An io_context that has not been marked single-threaded gets a different executor back.
  EXPECT_FALSE(serial_executor(plain) == plain);
  mark_single_threaded(context);
  mark_single_threaded(context);  // marking twice is harmless
  EXPECT_TRUE(serial_executor(plain) == plain);
}

}  // namespace
}  // namespace ovrel::runtime
