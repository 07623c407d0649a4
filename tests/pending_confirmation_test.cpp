/*
 * Tests how an added effect target waits for its effect to be confirmed on a fake server.
 * pending_effect_state sorts an effect by id into present with a bypass id, present without one,
 * or absent. The fixture then adds controls whose effects arrive late or never, and checks that
 * the target ends linked or is dropped, that a still-present effect is deleted, and that the grace
 * and pending-add maps are emptied. Mutations pass through the worker's queue, so drain_worker
 * runs before results are read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "services/pending_confirmation.h"
#include "support/target_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::EffectArrival;
using testing::request_to;
using testing::request_under;

TEST(PendingEffectState, ReadsTheEffectsBypassId) {
  VideoEffect ready;
  ready.id = 5;
  // ready has a bypass parameter with an id, arriving has one without an id, and bare has none;
  // only ready counts as materialised.
  ready.bypassed = BooleanParameter{};
  ready.bypassed->id = 50;
  VideoEffect arriving;
  arriving.id = 6;
  arriving.bypassed = BooleanParameter{};
  VideoEffect bare;
  bare.id = 7;
  const std::vector<VideoEffect> list{ready, arriving, bare};
  const std::vector<VideoEffect> empty;
  EXPECT_EQ(pending_effect_state(&list, 5), PendingEffectState::Materialised);
  EXPECT_EQ(pending_effect_state(&list, 6), PendingEffectState::Unmaterialised);
  EXPECT_EQ(pending_effect_state(&list, 7), PendingEffectState::Unmaterialised);
  EXPECT_EQ(pending_effect_state(&list, 8), PendingEffectState::Absent);
  // An empty list and a null list both read as absent.
  EXPECT_EQ(pending_effect_state(&empty, 5), PendingEffectState::Absent);
  EXPECT_EQ(pending_effect_state(nullptr, 5), PendingEffectState::Absent);
}

class PendingConfirmation : public test::TargetFixture {
 protected:
  // Counts every DELETE the fake server received.
  std::size_t deletes() const { return requests_matching(request_under("DELETE", "")); }
  // Passes through the worker's queue behind anything queued before.
  void drain_worker() { (void)ask(mutation::ReorderControl{hue_.id, 0, {}}); }
  bool maps_empty() {
    // Both maps are read inside the service context through its awaitable locks.
    return run([](ServiceContext& ctx) -> boost::asio::awaitable<bool> {
      auto grace = co_await ctx.effect_grace.read();
      auto pending = co_await ctx.pending_adds.read();
      co_return grace->empty() && pending->empty();
    }(*ctx_));
  }
};

TEST_F(PendingConfirmation, LateMaterialisationLinksOnTheSecondCheck) {
  fake_.set_effect_arrival(EffectArrival::WithoutBypassId, 150ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_TRUE(added.ok()) << added.error().display();
  ASSERT_TRUE(wait_for_status(11, ControlTargetStatus::Linked));
  // Only the check half a second after the first can have seen it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(maps_empty());
}

TEST_F(PendingConfirmation, GivesUpWhenTheEffectNeverShows) {
  enum class Fault { NeverMaterialises, Vanishes, ReadFails };
  // The three failures are an effect that never gains its bypass id, an effect removed from the
  // layer, and failing confirmation reads.
  for (const Fault fault : {Fault::NeverMaterialises, Fault::Vanishes, Fault::ReadFails}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // Each pass resets controls, composition, failures, records and events so passes stay
    // independent.
    set_controls({hue_});
    load_composition(test::sample_composition_json());
    fake_.clear_failures();
    fake_.clear_records();
    events_->take();
    // 60000ms keeps the effect unmaterialised for the whole pass.
    fake_.set_effect_arrival(EffectArrival::WithoutBypassId, 60000ms);
    if (fault == Fault::ReadFails) {
      // Both checks (the reads after the stamp) fail; the removal's own read works.
      auto stamped = std::make_shared<bool>(false);
      // The predicate starts matching only after the display-name POST, so earlier reads succeed
      // and the next two GETs of the layer fail with 500.
      fake_.fail_next(2, 500, "boom", [stamped](const testing::RecordedRequest& r) {
        if (r.method == "POST" && r.target.ends_with("/set-display-name")) *stamped = true;
        return *stamped && r.method == "GET" && r.target == "/api/v1/composition/layers/by-id/11";
      });
    }

    Result<Control> added = add(ControlTargetKind::Layer, 11);
    ASSERT_TRUE(added.ok()) << added.error().display();
    const std::int64_t effect = *added->targets.at(0).effect_instance_id;
    if (fault == Fault::Vanishes) {
      fake_.modify_composition([&](bj::value& c) {
        auto* list = layer_effects(c, 11);
        // Removes the layer's last effect, the one just added.
        list->erase(list->end() - 1);
      }, false);
    }

    ASSERT_TRUE(wait_for_status(11, std::nullopt));
    // The layer ends with the four effects it had before the add.
    EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 121, 122, 123}));
    // What vanished cannot be deleted again; the others go by the position a fresh read shows.
    EXPECT_EQ(deletes(), fault == Fault::Vanishes ? 0u : 1u);
    if (fault != Fault::Vanishes) {
      EXPECT_TRUE(fake_.wait_for_request(request_to("DELETE", "/api/v1/composition/layers/by-id/11/effects/video/4")));
    }
    drain_worker();
    EXPECT_TRUE(maps_empty());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"ovrel:control-updated", "ovrel:control-updated"}));
    (void)effect;
    // Clears what is still pending so it does not carry into the next pass.
    fake_.materialise_pending_effects();
  }
}

TEST_F(PendingConfirmation, AStaleTokenChangesNothing) {
  Control pending = hue_;
  ControlTarget target = test::linked_target(ControlTargetKind::Layer, 11, 123);
  target.status = ControlTargetStatus::PendingAdd;
  pending.targets = {target};
  set_controls({pending});
  run([](ServiceContext& ctx, std::string id) -> boost::asio::awaitable<void> {
    auto map = co_await ctx.pending_adds.write();
    (*map)[TargetKey{id, ControlTargetKind::Layer, 11}] = 5;
  }(*ctx_, hue_.id));

  for (const std::int64_t effect : {123, 999}) {
    mutation::ConfirmPendingTarget stale{hue_.id, 11, effect, 4, true, ControlTargetKind::Layer};
    // Each confirmation goes straight to the mutation channel rather than through the add path.
    ASSERT_TRUE(run(ctx_->mutation_tx.send(StateMutation{stale})));
  }
  drain_worker();
  EXPECT_EQ(control(), pending);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(events_->events().empty());
}

}  // namespace
}  // namespace ovrel
