// Resolume restarted again and again, each time with new parameter ids (object ids survive a restart):
// the program relinks and keeps propagating, and its subscription registry holds only the current ids.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "resolume/subscriptions.h"
#include "support/live_app_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int kRestarts = 50;
const std::vector<std::int64_t> kBlurLayers = {10, 11, 12};
const std::vector<std::int64_t> kTransformLayers = {11, 12};

void insert_id(const bj::value& parameter, std::set<std::int64_t>& ids) {
  const auto* object = parameter.if_object();
  const auto* id = object ? object->if_contains("id") : nullptr;
  if (id && id->is_int64()) ids.insert(id->as_int64());
}

std::size_t total(const RegistryIds& ids) {
  return ids.routes.size() + ids.forward.size() + ids.known_values.size() + ids.echoes.size();
}

AppStateOptions quick_reconnect() {
  AppStateOptions options;
  options.reconnect_delay_unit = 5ms;
  return options;
}

class RegistryAcrossRestarts : public test::LiveAppFixture {
 protected:
  RegistryAcrossRestarts() : LiveAppFixture({10, 11, 12}, quick_reconnect()) {}

  RegistryIds registry() { return run(registry_ids(*state_->subscriptions)); }

  // The ids of every parameter of the Controls' copies as the fake holds them now: "bypassed" and the
  // members of "mixer", "params" and "effect".
  std::set<std::int64_t> copy_parameter_ids() {
    std::set<std::int64_t> ids;
    for (const Control& control : controls()) {
      for (const ControlTarget& target : control.targets) {
        const auto effect = fake_.find_object(target.effect_instance_id.value_or(0));
        if (!effect) continue;
        const bj::object& e = effect->as_object();
        if (const auto* bypassed = e.if_contains("bypassed")) insert_id(*bypassed, ids);
        for (const char* group : {"mixer", "params", "effect"}) {
          const auto* members = e.if_contains(group);
          if (!members || !members->is_object()) continue;
          for (const auto& member : members->as_object()) insert_id(member.value(), ids);
        }
      }
    }
    return ids;
  }

  bool all_linked() {
    for (const Control& control : controls()) {
      for (const ControlTarget& target : control.targets) {
        if (target.status != ControlTargetStatus::Linked || !target.effect_instance_id) return false;
      }
    }
    return true;
  }

  // Away for a moment, back with the same objects under new parameter ids.
  void restart_resolume() {
    fake_.refuse_connections(true);
    fake_.drop_all_connections();
    bj::value composition = fake_.composition();
    testing::renumber_parameters(composition, 1'000'000);
    fake_.set_composition(composition);
    std::this_thread::sleep_for(20ms);
    fake_.refuse_connections(false);
  }

  // Until the program has routed and subscribed every parameter of the copies under its new id, and
  // Resolume has answered each subscription.
  bool relinked() {
    return wait_until(
        [&] {
          if (!all_linked()) return false;
          const std::set<std::int64_t> now = copy_parameter_ids();
          const RegistryIds held = registry();
          for (std::int64_t id : now) {
            if (!held.routes.contains(id) || !held.forward.contains(id) || !held.known_values.contains(id)) {
              return false;
            }
          }
          return true;
        },
        20s);
  }

  // Moves the bypassed flag of one copy of the Control and expects every other copy to follow.
  void expect_copies_follow(const std::string& control_id, std::size_t moved, bool value) {
    const std::vector<std::int64_t> effects = copies(control_id);
    ASSERT_LT(moved, effects.size());
    const std::int64_t source = parameter_id(effects[moved], "bypassed");
    ASSERT_NE(source, 0);
    ASSERT_TRUE(fake_.change_parameter(source, value));
    for (std::size_t i = 0; i < effects.size(); ++i) {
      if (i == moved) continue;
      const std::int64_t copy = parameter_id(effects[i], "bypassed");
      EXPECT_TRUE(wait_until([&] { return value_of(copy) == bj::value(value); })) << "copy " << i;
    }
  }
};

TEST_F(RegistryAcrossRestarts, KeepsOnlyTheCurrentIdsAndEveryControlPropagates) {
  connect();
  const std::string blur = create_control("Blur");
  const std::string transform = create_control("Transform", "effect:///video/Transform");
  ASSERT_TRUE(link(blur, kBlurLayers));
  ASSERT_TRUE(link(transform, kTransformLayers));
  settle();
  expect_copies_follow(blur, 0, true);

  std::size_t size_after_one = 0;
  for (int round = 1; round <= kRestarts; ++round) {
    restart_resolume();
    ASSERT_TRUE(fake_.wait_for_ws_accepted(static_cast<std::size_t>(round) + 1, 20s)) << "restart " << round;
    ASSERT_TRUE(relinked()) << "restart " << round;
    // Writes leave echo bookkeeping behind, under the new ids; the same number of them each round.
    expect_copies_follow(blur, static_cast<std::size_t>(round) % kBlurLayers.size(), round % 2 == 0);
    expect_copies_follow(transform, static_cast<std::size_t>(round) % kTransformLayers.size(), round % 2 == 1);

    const std::set<std::int64_t> now = copy_parameter_ids();
    const RegistryIds held = registry();
    ASSERT_EQ(held.routes, now) << "restart " << round;
    ASSERT_EQ(held.forward, now) << "restart " << round;
    ASSERT_EQ(held.known_values, now) << "restart " << round;
    for (std::int64_t id : held.echoes) ASSERT_TRUE(now.contains(id)) << id << ", restart " << round;
    if (round == 1) size_after_one = total(held);
    if (round == kRestarts) {
      EXPECT_EQ(total(held), size_after_one);
    }
  }

  ASSERT_TRUE(all_linked());
  expect_copies_follow(blur, 2, false);
  expect_copies_follow(transform, 0, false);
}

}  // namespace
}  // namespace ovrel
