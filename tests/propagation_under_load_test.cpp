// Propagation against a fake Resolume that falls behind: one whose every message reaches the program well
// past any window a clock could measure, and one that reads the program's messages slowly, so that they
// queue up on the connection. The user moves or triggers one copy faster than Resolume keeps up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/live_app_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int kCopies = 8;

std::vector<std::int64_t> load_layers() {
  std::vector<std::int64_t> layers;
  for (int i = 0; i < kCopies; ++i) layers.push_back(301 + i);
  return layers;
}

// One way of falling behind.
struct Behind {
  const char* name;
  std::chrono::milliseconds connection_delay;
  std::chrono::microseconds read_pace;
};

const Behind kBehind[] = {
    {"the connection delayed 2.5 s", 2500ms, 0us},
    {"a reader taking 1 ms a message", 0ms, 1000us},
};

// The user's i-th value; every value tells which change it was.
double ramp_value(int i) { return 0.1 + i * 1e-4; }
int change_of(double value) { return static_cast<int>(std::lround((value - 0.1) / 1e-4)); }

class PropagationUnderLoad : public test::LiveAppFixture {
 protected:
  PropagationUnderLoad() : LiveAppFixture(load_layers()) {}

  void SetUp() override {
    connect();
    blur_ = create_control("Blur");
    ASSERT_TRUE(link(blur_, load_layers()));
    settle();
  }

  void fall_behind(const Behind& behind) {
    fake_.delay_connection(behind.connection_delay);
    fake_.set_read_pace(behind.read_pace);
  }
  void keep_up() {
    fake_.delay_connection(0ms);
    fake_.set_read_pace(0us);
  }

  bool all_hold(const std::vector<std::int64_t>& ids, double value) {
    for (std::int64_t id : ids) {
      const bj::value held = value_of(id);
      if (!held.is_number() || std::abs(held.to_number<double>() - value) > 1e-9) return false;
    }
    return true;
  }

  // Until the program has read all that Resolume owes it so far: the user's switch of another parameter, made
  // now, reaches it behind all of that, and the program follows the switch only once it has read it.
  void read_what_is_owed() {
    const std::vector<std::int64_t> bypassed = parameters(blur_, "bypassed");
    const bool on = value_of(bypassed[0]) != bj::value(true);
    ASSERT_TRUE(fake_.change_parameter(bypassed[0], on));
    ASSERT_TRUE(wait_until(
        [&] {
          for (std::int64_t id : bypassed) {
            if (value_of(id) != bj::value(on)) return false;
          }
          return true;
        },
        30s))
        << "the switch behind what was owed was not followed";
  }

  // Checks every set of these copies sent since the records were cleared: none went to the first copy (the
  // one the user moves), each is one of the user's values, and no copy was sent an older value than before.
  // How many.
  std::size_t expect_only_forward(const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, int> newest;
    std::size_t sets = 0;
    for (const SentWrite& w : sent_writes()) {
      if (w.action != "set" || std::find(ids.begin(), ids.end(), w.param) == ids.end()) continue;
      ++sets;
      EXPECT_NE(w.param, ids[0]) << "a write to the moved copy";
      if (!w.value.is_number()) {
        ADD_FAILURE() << "a set without a value";
        continue;
      }
      const double value = w.value.to_number<double>();
      const int change = change_of(value);
      EXPECT_NEAR(value, ramp_value(change), 1e-9) << "not a value the user gave";
      auto [it, first] = newest.try_emplace(w.param, change);
      if (!first) {
        EXPECT_GE(change, it->second) << "copy " << w.param << " was sent an older value";
        it->second = change;
      }
    }
    EXPECT_EQ(newest.size(), ids.size() - 1);
    return sets;
  }

  std::string blur_;
};


// The user drags one copy through 500 values at one a millisecond while Resolume falls behind: no write
// goes back to the dragged copy (it could only be caused by an echo taken for a change), every other copy
// only ever moves forward through the user's values, and every copy ends on the last one.
TEST_F(PropagationUnderLoad, CopiesOnlyMoveForwardAndEndOnTheLastValue) {
  const std::vector<std::int64_t> radius = parameters(blur_, "Radius");
  constexpr int kChanges = 500;
  for (const Behind& behind : kBehind) {
    SCOPED_TRACE(behind.name);
    fake_.clear_records();
    fall_behind(behind);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChanges; ++i) {
      std::this_thread::sleep_until(start + 1ms * i);
      ASSERT_TRUE(fake_.change_parameter(radius[0], ramp_value(i)));
    }
    EXPECT_TRUE(wait_until([&] { return all_hold(radius, ramp_value(kChanges - 1)); }, 30s));
    // Whatever Resolume still owes arrives, and changes nothing.
    read_what_is_owed();
    settle();
    keep_up();
    EXPECT_TRUE(all_hold(radius, ramp_value(kChanges - 1)));

    const std::size_t sets = expect_only_forward(radius);
    // Values superseded while Resolume was behind were dropped, not queued.
    EXPECT_LT(sets, static_cast<std::size_t>(kChanges) * (radius.size() - 1));
  }
}

// The link drops while the echoes of the program's writes are still on their way, and the user goes on moving
// the copy while the program is away. Once back, the copies' answers to the new subscriptions report the
// program's own writes whose echoes were lost: they are not the user's, and nothing pulls the moved copy
// back; every copy ends on the user's last value.
TEST_F(PropagationUnderLoad, WritesWhoseEchoesWereLostWithTheLinkAreNotTakenForTheUsers) {
  const std::vector<std::int64_t> radius = parameters(blur_, "Radius");
  fake_.clear_records();
  fake_.delay_connection(2s);
  constexpr int kBeforeDrop = 100;
  constexpr int kChanges = 150;
  for (int i = 0; i < kBeforeDrop; ++i) {
    ASSERT_TRUE(fake_.change_parameter(radius[0], ramp_value(i)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_until([&] { return all_hold(radius, ramp_value(kBeforeDrop - 1)); }));
  // New sessions wait unanswered until the user has moved on.
  fake_.stall_ws_handshake(true);
  fake_.drop_clients();
  fake_.delay_connection(0ms);
  for (int i = kBeforeDrop; i < kChanges; ++i) ASSERT_TRUE(fake_.change_parameter(radius[0], ramp_value(i)));
  fake_.stall_ws_handshake(false);
  ASSERT_TRUE(fake_.wait_for_ws_accepted(2, 30s));
  EXPECT_TRUE(wait_until([&] { return all_hold(radius, ramp_value(kChanges - 1)); }));
  settle();
  EXPECT_TRUE(all_hold(radius, ramp_value(kChanges - 1)));
  expect_only_forward(radius);
}

// Triggers carry no value and none stands for another: each reaches every other copy once.
TEST_F(PropagationUnderLoad, EveryTriggerReachesEveryOtherCopyOnce) {
  const std::string stutter = create_control("Stutter", "effect:///video/Stutter");
  ASSERT_TRUE(link(stutter, load_layers()));
  settle();
  const std::vector<std::int64_t> retrigger = parameters(stutter, "Retrigger");
  constexpr int kTriggers = 20;
  for (const Behind& behind : kBehind) {
    SCOPED_TRACE(behind.name);
    fake_.clear_records();
    fall_behind(behind);
    for (int i = 0; i < kTriggers; ++i) {
      fake_.push_parameter_update(retrigger[0], nullptr);
      std::this_thread::sleep_for(1ms);
    }
    auto counts = [&] {
      std::map<std::int64_t, int> triggered;
      for (const SentWrite& w : sent_writes()) triggered[w.param] += w.action == "trigger";
      return triggered;
    };
    EXPECT_TRUE(wait_until(
        [&] {
          const auto triggered = counts();
          for (std::size_t i = 1; i < retrigger.size(); ++i) {
            const auto it = triggered.find(retrigger[i]);
            if (it == triggered.end() || it->second < kTriggers) return false;
          }
          return true;
        },
        30s));
    read_what_is_owed();
    settle();
    keep_up();
    const auto triggered = counts();
    EXPECT_EQ(triggered.count(retrigger[0]), 0u) << "the copy the user triggered";
    for (std::size_t i = 1; i < retrigger.size(); ++i) {
      const auto it = triggered.find(retrigger[i]);
      EXPECT_EQ(it == triggered.end() ? 0 : it->second, kTriggers) << "copy " << retrigger[i];
    }
  }
}

// The user moves a second copy while the echo of the program's write to it is still on its way: that
// change is the user's, and reaches every other copy; the late echo that follows changes nothing.
TEST_F(PropagationUnderLoad, AChangeOfACopyWhoseEchoIsLateReachesEveryOtherCopy) {
  const std::vector<std::int64_t> radius = parameters(blur_, "Radius");
  fake_.clear_records();
  fake_.delay_connection(300ms);
  ASSERT_TRUE(fake_.change_parameter(radius[0], 0.3));
  ASSERT_TRUE(wait_until([&] { return value_of(radius[1]) == bj::value(0.3); }));
  ASSERT_TRUE(fake_.change_parameter(radius[1], 0.6));
  EXPECT_TRUE(wait_until([&] { return all_hold(radius, 0.6); }));
  // The late echo that follows arrives.
  read_what_is_owed();
  settle();
  fake_.delay_connection(0ms);
  EXPECT_TRUE(all_hold(radius, 0.6));

  std::map<std::int64_t, std::vector<double>> sent;
  for (const SentWrite& w : sent_writes()) {
    if (w.action == "set" && w.value.is_number()) sent[w.param].push_back(w.value.to_number<double>());
  }
  EXPECT_EQ(sent[radius[0]], std::vector<double>{0.6});
  for (std::size_t i = 2; i < radius.size(); ++i) {
    EXPECT_EQ(sent[radius[i]], (std::vector<double>{0.3, 0.6})) << "copy " << i;
  }
  // The second copy was given the first value before the user moved it; it is never sent that again.
  ASSERT_FALSE(sent[radius[1]].empty());
  EXPECT_EQ(sent[radius[1]].front(), 0.3);
  for (std::size_t k = 1; k < sent[radius[1]].size(); ++k) EXPECT_EQ(sent[radius[1]][k], 0.6);
}

}  // namespace
}  // namespace ovrel
