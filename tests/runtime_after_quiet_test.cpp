#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/after_quiet.h"
#include "support/runtime_fixture.h"

namespace ovrel::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AfterQuietTest : public test::RuntimeFixture {};

// Notes from other threads, each before the quiet period is over, end in one action, taken only once the
// period has passed after the last of them.
TEST_F(AfterQuietTest, ARunOfNotesEndsInOneActionAQuietPeriodAfterTheLast) {
  std::atomic<int> actions{0};
  std::atomic<Clock::rep> acted_at{0};
  AfterQuiet after(runtime_.executor(), 80ms, [&] {
    acted_at = Clock::now().time_since_epoch().count();
    ++actions;
  });
  Clock::time_point last_note;
  for (int i = 0; i < 5; ++i) {
    last_note = Clock::now();
    std::thread([&] { after.note(); }).join();
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(run(test::eventually([&] { return actions.load() > 0; })));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(actions.load(), 1);
  EXPECT_GE(Clock::time_point(Clock::duration(acted_at.load())) - last_note, 80ms);
}

TEST_F(AfterQuietTest, NotesAfterTheActionLeadToAnotherAction) {
  std::atomic<int> actions{0};
  AfterQuiet after(runtime_.executor(), 10ms, [&] { ++actions; });
  after.note();
  ASSERT_TRUE(run(test::eventually([&] { return actions.load() == 1; })));
  after.note();
  ASSERT_TRUE(run(test::eventually([&] { return actions.load() == 2; })));
}

}  // namespace
}  // namespace ovrel::runtime
