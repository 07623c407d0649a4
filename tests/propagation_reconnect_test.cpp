// The copies of a Control across a dropped link or a restart of Resolume: the program's last writes may never
// have been read, their echoes may have been lost with the link, or they may have gone to ids that went with
// the restart. Once the new session is quiet every copy holds one value, whichever order Resolume answers
// subscriptions in.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "resolume/outgoing_message.h"
#include "resolume/subscriptions.h"
#include "support/propagation_session.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::Answers;

constexpr std::int64_t kRestartOffset = 1'000'000;

std::string answers_name(Answers answers) { return answers == Answers::InOrder ? "answered in turn" : "answered first"; }

class PropagationReconnect : public test::PropagationSession {
 protected:
  // A value of the range never used before in this run.
  double next_value() {
    fresh_ += 0.0137;
    if (fresh_ > 0.95) fresh_ -= 0.9;
    return fresh_;
  }

  // Writes of the program to this parameter still await their echo: they have left the program.
  bool awaiting(std::int64_t param) {
    return state_->subscriptions->echoes->awaiting(state_->connection.session_gen->load(), param) > 0;
  }

  // The user sets copy 0 of the switch and every copy follows.
  void switch_all(bool on) {
    if (same(value_of(bypassed_[0]), bj::value(on)) && !all_hold(bypassed_, bj::value(on))) {
      ASSERT_TRUE(fake_.change_parameter(bypassed_[0], !on));
      ASSERT_TRUE(wait_until([&] { return all_hold(bypassed_, bj::value(!on)); }, 30s)) << values_of(bypassed_);
    }
    ASSERT_TRUE(fake_.change_parameter(bypassed_[0], on));
    ASSERT_TRUE(wait_until([&] { return all_hold(bypassed_, bj::value(on)); }, 30s)) << values_of(bypassed_);
    ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
  }

  // The link drops while Resolume stays up; `while_away` runs before the program can connect again, and
  // the new session answers subscriptions so.
  void drop_link(Answers answers, const std::function<void()>& while_away = {}) {
    fake_.set_subscription_answers(answers);
    const std::size_t sessions = fake_.ws_connections_accepted();
    fake_.refuse_connections(true);
    fake_.drop_clients();
    if (while_away) while_away();
    fake_.refuse_connections(false);
    ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
  }

  // Resolume restarts: away for a moment, back with the same objects under new parameter ids.
  void restart_resolume(Answers answers) {
    fake_.set_subscription_answers(answers);
    const std::size_t sessions = fake_.ws_connections_accepted();
    fake_.refuse_connections(true);
    fake_.drop_all_connections();
    bj::value composition = fake_.composition();
    testing::renumber_parameters(composition, kRestartOffset);
    fake_.set_composition(composition);
    std::this_thread::sleep_for(20ms);
    fake_.refuse_connections(false);
    ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
    radius_ = parameters(blur_, "Radius");
    bypassed_ = parameters(blur_, "bypassed");
    retrigger_ = parameters(stutter_, "Retrigger");
  }

  // Until the program has subscribed each parameter since the fake's records were cleared.
  bool subscribed_again(const std::vector<std::int64_t>& ids) {
    for (std::int64_t id : ids) {
      if (!fake_.wait_for_message(testing::action_message("subscribe", parameter_path_for_id(id)), 30s)) return false;
    }
    return true;
  }

  // Until Resolume has answered the program's subscription of each parameter under its new id.
  bool answered(const std::vector<std::int64_t>& ids) {
    return wait_until(
        [&] {
          const RegistryIds held = run(registry_ids(*state_->subscriptions));
          for (std::int64_t id : ids) {
            if (!held.known_values.contains(id)) return false;
          }
          return true;
        },
        30s);
  }

  // Every copy holds one value, and keeps it once the program has been quiet a while.
  void expect_one_value(const std::vector<std::int64_t>& ids, const bj::value& value,
                        std::chrono::milliseconds lateness = 0ms) {
    EXPECT_TRUE(wait_until([&] { return all_hold(ids, value); }, 30s)) << values_of(ids) << ", not " << value;
    ASSERT_TRUE(quiet(quiet_after(lateness))) << "the program never stopped writing; " << recent_traffic();
    EXPECT_TRUE(all_hold(ids, value)) << values_of(ids) << ", not " << value;
  }
};

// The user switches copy 0 on; Resolume reads none, or only the first, of the program's sets to the other
// copies before the link drops. The same ids answer again, as they were: the copies that missed the
// program's set are given the user's move.
TEST_F(PropagationReconnect, CopiesWhoseSetsWereNeverReadGetTheUsersMoveAfterADrop) {
  struct Case {
    const char* name;
    bool first_read;
  };
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const Case c : {Case{"none read", false}, Case{"the first read", true}}) {
      SCOPED_TRACE(answers_name(answers) + ", " + c.name);
      new_session({answers, false, false});
      switch_all(false);
      fake_.stop_reading();
      double radius = 0;
      if (!c.first_read) {
        // The read Resolume has waiting takes the first set of the next round, and only it: this round's.
        radius = next_value();
        ASSERT_TRUE(fake_.change_parameter(radius_[0], radius));
        ASSERT_TRUE(wait_until([&] { return same(value_of(radius_[1]), bj::value(radius)); }));
        ASSERT_TRUE(wait_until([&] { return awaiting(radius_[2]); }));
      }
      ASSERT_TRUE(fake_.change_parameter(bypassed_[0], true));
      if (c.first_read) {
        ASSERT_TRUE(wait_until([&] { return same(value_of(bypassed_[1]), bj::value(true)); }));
      } else {
        ASSERT_TRUE(wait_until([&] { return awaiting(bypassed_[1]); }));
      }
      ASSERT_TRUE(wait_until([&] { return awaiting(bypassed_[2]); }));
      ASSERT_FALSE(same(value_of(bypassed_[2]), bj::value(true))) << "Resolume read a set it was not to read";

      fake_.clear_records();
      drop_link(answers);
      ASSERT_TRUE(subscribed_again(bypassed_));
      expect_one_value(bypassed_, true);
      if (!c.first_read) expect_one_value(radius_, radius);
      EXPECT_EQ(writes_to(bypassed_[0]), 0u) << "the copy the user switched was written";
    }
  }
}

// Every message from Resolume comes 2 s late. The copies follow the user's switch in Resolume, the link
// drops with their echoes on the way, and the user switches one copy back while the program is away. Its
// answer and the others' read the same whether the program's write was lost or the user moved the copy
// back: either value will do, but one for all.
TEST_F(PropagationReconnect, EchoesLostWithALateLinkLeaveNoCopyApart) {
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    SCOPED_TRACE(answers_name(answers));
    new_session({answers, false, false});
    switch_all(false);
    fake_.delay_connection(2s);
    ASSERT_TRUE(fake_.change_parameter(bypassed_[0], true));
    ASSERT_TRUE(wait_until([&] { return all_hold(bypassed_, bj::value(true)); }, 30s)) << values_of(bypassed_);

    fake_.clear_records();
    drop_link(answers, [&] { ASSERT_TRUE(fake_.change_parameter(bypassed_[1], false)); });
    // Quiet once the fake has answered them, 2 s late, and has applied and reported what followed.
    ASSERT_TRUE(subscribed_again(bypassed_));
    ASSERT_TRUE(quiet(quiet_after(2s))) << "the program never stopped writing; " << recent_traffic();
    const bj::value held = value_of(bypassed_[0]);
    EXPECT_TRUE(all_hold(bypassed_, held)) << values_of(bypassed_);
    fake_.delay_connection(0ms);
  }
}

// Resolume reads 3 ms a message and restarts with new parameter ids while the user drags copy 0: the
// program's last sets are lost in Resolume's queue and its writes by REST to the old ids find nothing. Once
// the new ids are answered every copy holds the user's last move, whether the drag ended with the restart or
// went on as the program came back; the dragged copy is never written.
TEST_F(PropagationReconnect, ADragThroughARestartWithNewIdsEndsOnTheUsersLastMove) {
  struct Case {
    const char* name;
    int steps_after;  // the drag's steps once the program is connected again
  };
  for (const Answers answers : {Answers::InOrder, Answers::AnswersFirst}) {
    for (const Case c : {Case{"drag ends with the restart", 0}, Case{"drag goes on in the new session", 200}}) {
      SCOPED_TRACE(answers_name(answers) + ", " + c.name);
      new_session({answers, false, false});
      fake_.set_read_pace(3ms);
      double last = 0.05 + std::fmod(next_value(), 0.3);
      const auto drag = [&](std::int64_t copy, int steps) {
        for (int step = 0; step < steps; ++step) {
          last += 0.002;
          ASSERT_TRUE(fake_.change_parameter(copy, last));
          std::this_thread::sleep_for(2ms);
        }
      };
      drag(radius_[0], 60);
      ASSERT_TRUE(wait_until([&] { return awaiting(radius_[1]) || awaiting(radius_[2]); }));

      restart_resolume(answers);
      fake_.clear_records();
      drag(radius_[0], c.steps_after);
      fresh_ = last;
      ASSERT_TRUE(answered(radius_));
      expect_one_value(radius_, last);
      EXPECT_EQ(writes_to(radius_[0]), 0u) << "the dragged copy was written";
      fake_.set_read_pace(0us);
    }
  }
}

}  // namespace
}  // namespace ovrel
