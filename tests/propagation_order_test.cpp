// Propagation against a fake Resolume that keeps Resolume's order (one connection read in order, every
// applied change reported in the order applied) but is free where Resolume's behaviour is not known:
// whether it echoes a set that changes nothing, and whether it echoes a trigger. Every check holds either
// way. The user moves, drags and fires copies while Resolume reads slowly, lags, or drops the link.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "services/service_context.h"
#include "support/live_app_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

const std::vector<std::int64_t> kLayers = {10, 11, 12};

// One way Resolume may behave where it is not documented.
struct Unknowns {
  const char* name;
  bool echo_unchanged;
  bool echo_triggers;
};
const Unknowns kUnknowns[] = {{"no echo of what changes nothing", false, false},
                              {"an echo of everything", true, true}};

class PropagationOrder : public test::LiveAppFixture {
 protected:
  PropagationOrder() : LiveAppFixture(kLayers) {}

  void SetUp() override {
    connect();
    blur_ = create_control("Blur");
    ASSERT_TRUE(link(blur_, kLayers));
    radius_ = parameters(blur_, "Radius");
    settle();
  }

  void behave(const Unknowns& unknowns) {
    fake_.set_echo_unchanged(unknowns.echo_unchanged);
    fake_.set_echo_triggers(unknowns.echo_triggers);
  }

  std::size_t writes_to(std::int64_t param, std::string_view action = "set") {
    std::size_t count = 0;
    for (const SentWrite& w : sent_writes()) count += w.param == param && w.action == action;
    return count;
  }

  bool all_hold(const std::vector<std::int64_t>& ids, const bj::value& value) {
    for (std::int64_t id : ids) {
      if (!same(value_of(id), value)) return false;
    }
    return true;
  }
  static bool same(const bj::value& a, const bj::value& b) {
    if (a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }

  // Until every copy holds `value` and nothing more is sent: Resolume has read and answered everything.
  void expect_all_end_on(const std::vector<std::int64_t>& ids, const bj::value& value) {
    EXPECT_TRUE(wait_until([&] { return all_hold(ids, value); }, 30s)) << "copies never all held " << value;
    settle();
    const std::size_t sent = fake_.message_count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake_.message_count(), sent) << "writes after every copy held the last value";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_TRUE(same(value_of(ids[i]), value)) << "copy " << i << " holds " << value_of(ids[i]) << ", not " << value;
    }
  }

  // The program's set of the parameter to `value`, over the WebSocket.
  static testing::MessagePredicate set_to(std::int64_t param, double value) {
    return [written = testing::action_message("set", "/parameter/by-id/" + std::to_string(param)),
            value](const testing::RecordedMessage& m) { return written(m) && same(value_in(m.data), value); };
  }
  // The program's PUT of the parameter to `value`.
  static testing::RequestPredicate put_to(std::int64_t param, double value) {
    return [target = "/api/v1/parameter/by-id/" + std::to_string(param), value](const testing::RecordedRequest& r) {
      return r.method == "PUT" && r.target == target && same(value_in(r.body), value);
    };
  }
  // How many of the program's writes to the parameter still await their echo.
  std::size_t awaited(std::int64_t param) {
    return state_->services->subscriptions->echoes->awaiting(state_->services->current_gen(), param);
  }

  // The "value" of a JSON object's text; null when there is none.
  static bj::value value_in(std::string_view text) {
    boost::system::error_code ec;
    const bj::value parsed = bj::parse(text, ec);
    const bj::object* object = ec ? nullptr : parsed.if_object();
    const bj::value* value = object ? object->if_contains("value") : nullptr;
    return value ? *value : bj::value();
  }

  // Every copy on `value`, and Resolume has answered everything.
  void start_from(double value) {
    ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
    ASSERT_TRUE(wait_until([&] { return all_hold(radius_, value); }));
    settle();
  }

  // The user moves the first copy to `value`, which the last copy already holds without the program
  // knowing: the program's write there changes nothing, its echo may never come, and nothing written
  // after it in that round is echoed to let it go.
  void move_onto_a_silent_copy(double value) {
    fake_.modify_composition([&](bj::value& c) { test::set_parameter_value(c, radius_[2], value); }, false);
    ASSERT_TRUE(fake_.change_parameter(radius_[0], value));
  }

  std::string blur_;
  std::vector<std::int64_t> radius_;
};

// A write to a copy whose echo never came (it changed nothing there) is let go once Resolume has echoed a
// later write to that copy: the copy is written that value again when the user goes back to it, and the
// user's own later move of that copy to that value is a change.
TEST_F(PropagationOrder, AWriteWhoseEchoNeverCameHoldsNothingBack) {
  double start = 0.1;
  for (const Unknowns& unknowns : kUnknowns) {
    for (const bool copy_moves_back : {false, true}) {
      SCOPED_TRACE(std::string(unknowns.name) + (copy_moves_back ? ", the copy itself moved back" : ", back from the first"));
      behave(unknowns);
      start += 0.01;
      start_from(start);
      fake_.clear_records();
      move_onto_a_silent_copy(0.3);
      // The user moves on as soon as Resolume has read the write to the silent copy.
      ASSERT_TRUE(fake_.wait_for_message(set_to(radius_[2], 0.3))) << "the write to the silent copy never went out";
      ASSERT_TRUE(fake_.change_parameter(radius_[0], 0.6));
      ASSERT_TRUE(wait_until([&] { return all_hold(radius_, 0.6); }));
      settle();
      // The later write's echo has come: the program awaits nothing of that copy any more.
      ASSERT_TRUE(wait_until([&] { return awaited(radius_[2]) == 0; }))
          << awaited(radius_[2]) << " writes to the silent copy still awaited";
      ASSERT_TRUE(fake_.change_parameter(radius_[copy_moves_back ? 2 : 0], 0.3));
      expect_all_end_on(radius_, 0.3);
    }
  }
}

// Two copies dragged at once, through values they never share: Resolume applies the moves and the
// program's writes in whatever order they meet. Once it has answered everything, every copy holds the
// value of the move it applied last, and nothing more is written.
TEST_F(PropagationOrder, TwoCopiesDraggedAtOnceEndOnTheMoveAppliedLast) {
  struct Pace {
    const char* name;
    std::chrono::microseconds read_pace;
  };
  for (const Pace& pace : {Pace{"reading at once", 0us}, Pace{"reading 2 ms a message", 2000us}}) {
    for (const Unknowns& unknowns : kUnknowns) {
      SCOPED_TRACE(std::string(pace.name) + ", " + unknowns.name);
      behave(unknowns);
      fake_.set_read_pace(pace.read_pace);
      // The first copy goes up in even thousandths every millisecond, the second down in odd ones every two.
      const auto start = std::chrono::steady_clock::now();
      double last = 0;
      for (int tick = 0; tick < 300; ++tick) {
        std::this_thread::sleep_until(start + 1ms * tick);
        if (tick < 200) {
          last = 0.2 + 0.002 * tick;
          ASSERT_TRUE(fake_.change_parameter(radius_[0], last));
        }
        if (tick % 2 == 0) {
          last = 0.901 - 0.002 * (tick / 2);
          ASSERT_TRUE(fake_.change_parameter(radius_[1], last));
        }
      }
      fake_.set_read_pace(0us);
      expect_all_end_on(radius_, last);
    }
  }
}

// The user drags a copy whose earlier write went unechoed. Nothing lands over the drag, so nothing is
// written to it: no guess that an old write might still come.
TEST_F(PropagationOrder, ADraggedCopyIsNotWrittenWhenNothingLandedOverIt) {
  double start = 0.1;
  for (const std::chrono::microseconds read_pace : {0us, 2000us}) {
    for (const Unknowns& unknowns : kUnknowns) {
      SCOPED_TRACE(std::string(unknowns.name) + (read_pace.count() > 0 ? ", reading slowly" : ""));
      behave(unknowns);
      start += 0.01;
      start_from(start);
      move_onto_a_silent_copy(0.3);
      ASSERT_TRUE(wait_until([&] { return all_hold(radius_, 0.3); }));
      settle();
      fake_.clear_records();
      fake_.set_read_pace(read_pace);
      double last = 0;
      for (int i = 0; i < 150; ++i) {
        last = 0.4 + 0.001 * i;
        ASSERT_TRUE(fake_.change_parameter(radius_[2], last));
        std::this_thread::sleep_for(2ms);
      }
      fake_.set_read_pace(0us);
      expect_all_end_on(radius_, last);
      EXPECT_EQ(writes_to(radius_[2]), 0u) << "the dragged copy was written";
    }
  }
}

// The program's older write lands over the user's move of that copy (Resolume read it late): the copy is
// given the user's newest value back, and ends on it with the others.
TEST_F(PropagationOrder, ACopyThatAnOlderWriteLandedOnGetsTheNewestValueBack) {
  const double firsts[] = {0.21, 0.22};
  const double moves[] = {0.71, 0.72};
  for (std::size_t round = 0; round < std::size(kUnknowns); ++round) {
    const Unknowns& unknowns = kUnknowns[round];
    const double first = firsts[round];
    const double moved = moves[round];
    SCOPED_TRACE(unknowns.name);
    behave(unknowns);
    fake_.clear_records();
    // Resolume stops reading once its read already waiting has taken the round's set to the second copy: the
    // set to the third waits unread while the user moves that copy.
    fake_.stop_reading();
    ASSERT_TRUE(fake_.change_parameter(radius_[0], first));
    ASSERT_TRUE(fake_.wait_for_message(set_to(radius_[1], first)));
    ASSERT_EQ(writes_to(radius_[2]), 0u) << "the set to the third copy was read before the user moved it";
    ASSERT_TRUE(fake_.change_parameter(radius_[2], moved));
    fake_.resume_reading();
    expect_all_end_on(radius_, moved);
    std::vector<double> to_third;
    for (const SentWrite& w : sent_writes()) {
      if (w.param == radius_[2] && w.action == "set") to_third.push_back(w.value.to_number<double>());
    }
    EXPECT_EQ(to_third, (std::vector<double>{first, moved}));
  }
}

// Triggers have no value to tell an echo by, and Resolume may echo them or not, at once or late. The copy
// the user fires is never fired by the program, and every other copy fires exactly as often as the user.
TEST_F(PropagationOrder, EveryTriggerFiresEveryOtherCopyOnceHoweverResolumeAnswers) {
  const std::string stutter = create_control("Stutter", "effect:///video/Stutter");
  ASSERT_TRUE(link(stutter, kLayers));
  settle();
  const std::vector<std::int64_t> retrigger = parameters(stutter, "Retrigger");
  struct Behind {
    const char* name;
    int triggers;
    std::chrono::microseconds read_pace;
    std::chrono::milliseconds delay;
  };
  // Binary fractions: every value comes back exactly as written.
  double marker = 0.25;
  const Behind behinds[] = {{"30, reading 5 ms a message", 30, 5000us, 0ms},
                            {"5, the connection 300 ms late", 5, 0us, 300ms},
                            {"5, the connection 1.5 s late", 5, 0us, 1500ms},
                            {"1, the connection 500 ms late", 1, 0us, 500ms}};
  for (const Behind& behind : behinds) {
    for (const bool echo : {false, true}) {
      SCOPED_TRACE(std::string(behind.name) + (echo ? ", triggers echoed" : ", triggers not echoed"));
      // A Resolume echoes triggers or does not, for good: each way in a session of its own.
      fake_.set_echo_triggers(echo);
      const std::size_t sessions = fake_.ws_connections_accepted();
      fake_.drop_clients();
      ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
      settle();
      fake_.set_read_pace(behind.read_pace);
      fake_.delay_connection(behind.delay);
      fake_.clear_records();
      for (int i = 0; i < behind.triggers; ++i) {
        ASSERT_TRUE(fake_.trigger_parameter(retrigger[0]));
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(wait_until(
          [&] { return writes_to(retrigger[1], "trigger") >= static_cast<std::size_t>(behind.triggers) &&
                       writes_to(retrigger[2], "trigger") >= static_cast<std::size_t>(behind.triggers); },
          30s));
      // Whatever Resolume still owes arrives, and fires nothing more: the user's move of another Control, made
      // now, reaches the program behind all of it, and is followed only once the program has read that far.
      marker += 1 / 64.0;
      ASSERT_TRUE(fake_.change_parameter(radius_[0], marker));
      ASSERT_TRUE(wait_until([&] { return all_hold(radius_, marker); }, 30s)) << "the move behind it was not followed";
      settle();
      EXPECT_EQ(writes_to(retrigger[0], "trigger"), 0u) << "the copy the user fired";
      EXPECT_EQ(writes_to(retrigger[1], "trigger"), static_cast<std::size_t>(behind.triggers));
      EXPECT_EQ(writes_to(retrigger[2], "trigger"), static_cast<std::size_t>(behind.triggers));
      fake_.delay_connection(0ms);
      fake_.set_read_pace(0us);
      settle();
    }
  }
}

// Numbers Resolume tells apart reach every copy; a range value it hands back at single precision is still
// the echo of the program's write.
TEST_F(PropagationOrder, NumbersResolumeTellsApartReachEveryCopy) {
  const std::string kaleidoscope = create_control("Kaleidoscope", "effect:///video/Kaleidoscope");
  ASSERT_TRUE(link(kaleidoscope, kLayers));
  settle();
  const std::vector<std::int64_t> segments = parameters(kaleidoscope, "Segments");
  const std::vector<std::int64_t> rotation = parameters(kaleidoscope, "Rotation");
  struct Step {
    const std::vector<std::int64_t>* ids;
    bj::value value;
  };
  const Step steps[] = {{&segments, 1234567}, {&segments, 1234568}, {&rotation, 30000.0}, {&rotation, 30000.02}};
  for (const Step& step : steps) {
    SCOPED_TRACE(bj::serialize(step.value));
    ASSERT_TRUE(fake_.change_parameter((*step.ids)[0], step.value));
    EXPECT_TRUE(wait_until([&] { return all_hold(*step.ids, step.value); }));
    settle();
  }

  fake_.set_single_precision(true);
  fake_.clear_records();
  ASSERT_TRUE(fake_.change_parameter(radius_[0], 0.123456789));
  ASSERT_TRUE(wait_until([&] { return all_hold({radius_[1], radius_[2]}, static_cast<double>(0.123456789f)); }));
  settle();
  EXPECT_EQ(writes_to(radius_[0]), 0u) << "an echo at single precision taken for the user's change";
  EXPECT_EQ(writes_to(radius_[1]), 1u);
  EXPECT_EQ(writes_to(radius_[2]), 1u);
  fake_.set_single_precision(false);
}

// The link drops while a lane waits for Resolume to read its round and holds the user's newer move, so that
// move goes by REST; the user drags on while the program is away. Back again, the copies' answers report the
// program's own PUTs, not the user's: every copy ends on the user's last value.
TEST_F(PropagationOrder, WritesByRestWhileTheLinkIsDownAreNotTakenForTheUsers) {
  // Binary fractions: every value comes back exactly as written.
  double first = 0;
  for (const std::chrono::milliseconds rest_delay : {0ms, 300ms}) {
    SCOPED_TRACE(rest_delay.count() > 0 ? "PUTs answered late" : "PUTs answered at once");
    first += 0.25;
    fake_.clear_records();
    fake_.set_rest_delay(rest_delay);
    const std::size_t sessions = fake_.ws_connections_accepted();
    // Resolume reads the program's writes and answers none of them: the lane waits for its round's echo.
    fake_.silence_clients(60s, false);
    ASSERT_TRUE(fake_.change_parameter(radius_[0], first));
    ASSERT_TRUE(fake_.wait_for_message(set_to(radius_[1], first))) << "the lane's round never went out";
    // The newer move and the end of the link reach the program together, while the lane still waits (with no
    // echo at all it waits kAheadWait); new sessions wait unanswered, so the lane's next round finds none.
    fake_.stall_ws_handshake(true);
    const double held = first + 0.125;
    ASSERT_TRUE(fake_.change_parameter(radius_[0], held));
    fake_.drop_clients_once_sent();
    for (std::size_t i = 1; i < radius_.size(); ++i) {
      ASSERT_TRUE(fake_.wait_for_request(put_to(radius_[i], held))) << "copy " << i << ": the held move went by no PUT";
    }
    // The user drags on while the program is away.
    double last = held;
    for (int i = 1; i <= 40; ++i) {
      last = held + i / 1024.0;
      ASSERT_TRUE(fake_.change_parameter(radius_[0], last));
    }
    fake_.silence_clients(0ms, false);
    fake_.stall_ws_handshake(false);
    ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
    expect_all_end_on(radius_, last);
    fake_.set_rest_delay(0ms);
  }
}

}  // namespace
}  // namespace ovrel
