/*
 * Runs the remove-all mutation against a fake server that is loaded with a composition, and checks
 * the count it returns, the DELETE requests it sends, the sync event, the log line, and the
 * effects left afterwards. Each case first sets up state, then clears the fake's records, the
 * events and the logs. This way only what the removal does is measured.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/remove_all.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using Status = ControlTargetStatus;

// Layer 10 with the given effects, layer 11 with one unrelated effect.
std::string layers_with(const std::string& layer10_effects) {
  // Doubled braces are literal braces in fmt. Layer 11's effect 119 is never tied to a removable
  // control except in the 404 case, so it must survive every case.
  return fmt::format(R"({{"layers": [{{"id": 10, "video": {{"effects": [{}]}}}},
                                    {{"id": 11, "video": {{"effects": [{{"id": 119, "name": "Blur"}}]}}}}]}})",
                     layer10_effects);
}

// Gives count effects with ids first_id, first_id+1, and so on. Each one carries the same stamped
// display name, so they can be found without a linked instance id.
std::string stamped_effects(int count, std::int64_t first_id) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(R"({{"id": {}, "name": "Blur", "display_name": "Blur [Ovrel:a0000001]"}})", first_id + i);
  }
  return out;
}

// A layer target with no effect instance id, which can only be matched by stamp.
ControlTarget unlinked(std::int64_t layer) {
  ControlTarget t;
  t.kind = ControlTargetKind::Layer;
  t.resolume_id = layer;
  t.status = Status::EffectMissing;
  return t;
}

struct RemoveCase {
  std::string name;
  std::string composition;
  std::vector<Control> controls;
  std::function<void(testing::FakeResolume&)> fault;
  std::optional<std::uint32_t> removed;  // empty: the answer is an error
  // Number of DELETE requests sent, counted after setup.
  std::size_t deletes;
  std::string log_line;
  // Effects still on layer 10 once the removal is done.
  std::size_t left_on_layer10;
};

class RemoveAll : public test::ServiceFixture {
 protected:
  // The worker is started before any ask() call runs.
  RemoveAll() { start_worker(); }
};

TEST_F(RemoveAll, Table) {
  auto is_delete = [](const testing::RecordedRequest& r) { return r.method == "DELETE"; };
  const std::vector<RemoveCase> cases = {
      {"none", layers_with(stamped_effects(1, 110)), {}, nullptr, 0u, 0, "removed Ovrel effects from Resolume", 1},
      {"one linked", layers_with(R"({"id": 110, "name": "Blur"})"),
       {test::make_control("C", 1, {test::linked_target(ControlTargetKind::Layer, 10, 110)})}, nullptr, 1u, 1,
       "removed Ovrel effects from Resolume", 0},
      {"two stamped copies", layers_with(stamped_effects(2, 110)), {test::make_control("C", 1, {unlinked(10)})},
       nullptr, 2u, 2, "removed Ovrel effects from Resolume", 0},
      {"501 live effects", layers_with(stamped_effects(501, 1000)), {test::make_control("C", 1, {unlinked(10)})},
       nullptr, 500u, 500, "error=reached maximum removal limit", 1},
      {"Resolume down", layers_with(R"({"id": 110, "name": "Blur"})"),
       {test::make_control("C", 1, {test::linked_target(ControlTargetKind::Layer, 10, 110)})},
       [](testing::FakeResolume& fake) { fake.refuse_connections(true); }, std::nullopt, 0, "", 1},
      {"DELETE answered 404", layers_with(R"({"id": 110, "name": "Blur"})"),
       {test::make_control("D", 2, {test::linked_target(ControlTargetKind::Layer, 10, 110)}),
        test::make_control("C", 1, {test::linked_target(ControlTargetKind::Layer, 11, 119)})},
       [](testing::FakeResolume& fake) {
         fake.fail_always([](const testing::RecordedRequest& r) {
           return r.method == "DELETE" && r.target.starts_with("/api/v1/composition/layers/by-id/11/");
         });
       },
       1u, 2, "error=effect 119 on Layer: Resolume API 404: Not found", 0},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case are undone before the next composition is loaded.
    fake_.refuse_connections(false);
    fake_.clear_failures();
    load_composition(c.composition);
    set_controls(c.controls);
    // Setup requests, events and logs are cleared here, so the checks below see only the removal.
    fake_.clear_records();
    events_->take();
    logs_.clear();
    if (c.fault) c.fault(fake_);

    auto answer = ask(mutation::RemoveAllOvrelEffects{});
    if (c.removed) {
      ASSERT_TRUE(answer.ok()) << answer.error().display();
      EXPECT_EQ(*answer, *c.removed);
      const auto events = events_->events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, "ovrel:controls-synced");
      EXPECT_TRUE(logs_.contains(c.log_line));
    } else {
      EXPECT_FALSE(answer.ok());
      EXPECT_TRUE(events_->events().empty());
    }
    EXPECT_EQ(requests_matching(is_delete), c.deletes);
    // Every target ends with status EffectMissing and no instance id, even when the mutation
    // fails.
    for (const Control& control : controls()) {
      for (const ControlTarget& t : control.targets) {
        EXPECT_EQ(t.status, Status::EffectMissing);
        EXPECT_EQ(t.effect_instance_id, std::nullopt);
      }
    }
    // Connections are allowed again so the fake's state can be read after the "down" case.
    fake_.refuse_connections(false);
    EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/10").size(), c.left_on_layer10);
    EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{119}));
  }
}

}  // namespace
}  // namespace ovrel
