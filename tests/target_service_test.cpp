/*
 * Exercises adding and removing a Control's targets against the fake Resolume server held by the
 * fixture. An add posts the effect URI to the layer, reads the layer back and picks the one new
 * effect id that fits the URI. It then stamps that effect's display name with the Control and
 * sends subscribe messages for its parameters, and the target later turns Linked. The cases cover
 * refusals, duplicates, two adds racing, another client adding at the same moment, a target that
 * lost its effect, and removal, whose deletes depend on the stamps found on the layer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/stamp.h"
#include "services/target_service.h"
#include "support/target_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using testing::request_to;
using testing::request_under;

// The layer the adds aim at, and the effect ids it holds in the loaded sample composition before
// any add. The racing and removal cases compare the layer against these four ids.
constexpr std::string_view kLayer11 = "/composition/layers/by-id/11";
const std::vector<std::int64_t> kLayer11Effects{120, 121, 122, 123};

class TargetService : public test::TargetFixture {
 protected:
  // Counts POSTs under effects/by-id/, which in these tests are the set-display-name stamps.
  std::size_t stamps() const { return requests_matching(request_under("POST", "/api/v1/composition/effects/by-id/")); }
  // The empty prefix makes every recorded DELETE count, whatever its path.
  std::size_t deletes() const { return requests_matching(request_under("DELETE", "")); }
  // Counts add attempts on layer 11, refused ones included.
  std::size_t adds() const { return requests_matching(request_under("POST", "/api/v1/composition/layers/by-id/11/effects")); }
};

// Builds an effect with only its id and name set, which is all pick_new_effect_id looks at in
// these cases.
VideoEffect effect(std::int64_t id, std::optional<std::string> name) {
  VideoEffect e;
  e.id = id;
  e.name = std::move(name);
  return e;
}

// pick_new_effect_id gets the ids seen before the add ({1}), the effects read after it, and the
// URI. The cases show its rules: only an id absent before can count, and its place in the list
// does not matter. Its name must fit the URI ("HueRotateHD" fits, "Blur" does not) or be missing.
// Two fitting new ids give nothing rather than a guess.
TEST(PickNewEffect, TakesOnlyAnIdThatWasNotThereAndFitsTheName) {
  const std::string uri = "effect:///video/Hue Rotate [HD]";
  struct Case {
    const char* what;
    std::vector<VideoEffect> after;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"appended", {effect(1, "Blur"), effect(2, "HueRotateHD")}, 2},
      {"inserted before the user's last effect", {effect(2, "HueRotateHD"), effect(1, "Blur")}, 2},
      {"not there yet", {effect(1, "Blur")}, std::nullopt},
      {"another client's effect only", {effect(1, "Blur"), effect(9, "Blur")}, std::nullopt},
      {"ours beside another client's", {effect(1, "Blur"), effect(9, "Blur"), effect(2, "HueRotateHD")}, 2},
      {"two of ours", {effect(1, "Blur"), effect(2, "HueRotateHD"), effect(3, "HueRotateHD")}, std::nullopt},
      {"nameless new effect", {effect(1, "Blur"), effect(2, std::nullopt)}, 2},
  };
  for (const auto& c : cases) {
    // Labels every failure with the case's description.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_new_effect_id({1}, &c.after, uri), c.expected);
  }
  // With no list read back, there is nothing to pick from.
  EXPECT_EQ(pick_new_effect_id({1}, nullptr, uri), std::nullopt);
}

TEST_F(TargetService, HappyAddStampsSubscribesAndLinks) {
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_TRUE(added.ok()) << added.error().display();

  const auto post = fake_.wait_for_request(request_to("POST", "/api/v1/composition/layers/by-id/11/effects/video/add"));
  ASSERT_TRUE(post);
  // The URI is sent percent-encoded as plain text: the spaces become %20 and the brackets become
  // %5B and %5D.
  EXPECT_EQ(post->body, "effect:///video/Hue%20Rotate%20%5BHD%5D");
  EXPECT_EQ(post->header("Content-Type"), "text/plain");

  ASSERT_EQ(added->targets.size(), 1u);
  const ControlTarget& target = added->targets[0];
  EXPECT_EQ(target.status, ControlTargetStatus::PendingAdd);
  ASSERT_TRUE(target.effect_instance_id);
  const std::int64_t id = *target.effect_instance_id;
  // The layer holds its four earlier effects plus the new one, which the fake appends last.
  const auto now_on_layer = fake_effect_ids(kLayer11);
  ASSERT_EQ(now_on_layer.size(), 5u);
  EXPECT_EQ(now_on_layer.back(), id);

  // Read back after the add, then stamped with the Control's id.
  const auto requests = fake_.requests();
  // The add POST is located first, so the GET of layer 11 is only searched for after it; a read
  // made before the add would not count.
  const auto post_at = std::find_if(requests.begin(), requests.end(), request_under("POST", "/api/v1/composition/layers"));
  EXPECT_TRUE(std::any_of(post_at, requests.end(), request_to("GET", "/api/v1/composition/layers/by-id/11")));
  const auto stamp = fake_.wait_for_request(
      request_to("POST", fmt::format("/api/v1/composition/effects/by-id/{}/set-display-name", id)));
  ASSERT_TRUE(stamp);
  // The stamp ties the effect to this Control's id; the removal cases below find effects by this
  // same stamp.
  EXPECT_EQ(stamp->body, format_stamp("Hue", hue_.id));

  // Every parameter of the new copy is subscribed, its bypass switch among them.
  const auto bypass_id = fake_.find_object(id)->as_object().at("bypassed").as_object().at("id").to_number<std::int64_t>();
  const auto sent = sent_ws_messages();
  // Every message sent is a subscription, and there are at least three of them.
  EXPECT_GE(sent.size(), 3u);
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const OutgoingMessage& m) { return m.action == OutgoingAction::Subscribe; }));
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const OutgoingMessage& m) {
    return m.parameter_id == bypass_id;
  }));

  ASSERT_TRUE(wait_for_status(11, ControlTargetStatus::Linked));
  // Events arrive asynchronously, so the test polls until two are recorded before comparing their
  // names.
  ASSERT_TRUE(run(test::eventually([this] { return events_->events().size() >= 2; })));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"ovrel:control-updated", "ovrel:control-updated"}));
  EXPECT_EQ(deletes(), 0u);
}

// Four refusals are queued for the layer's add endpoint. adds() ending at 4 shows that the add
// stops after its fourth refused attempt, and its error carries that last 412 answer. Nothing is
// stamped, no target is kept and no event goes out.
TEST_F(TargetService, FourRefusalsEndTheAddWithTheLastAnswer) {
  fake_.fail_next(4, 412, "the composition is locked", request_under("POST", "/api/v1/composition/layers/by-id/11/effects"));
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().display(), "Resolume API 412: the composition is locked");
  EXPECT_EQ(adds(), 4u);
  EXPECT_EQ(stamps(), 0u);
  EXPECT_TRUE(control().targets.empty());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(TargetService, RefusedTargetsAndMissingControls) {
  Result<Control> composition = add(ControlTargetKind::Composition, 0);
  ASSERT_FALSE(composition.ok());
  // A Composition target is refused before any request is sent.
  EXPECT_EQ(composition.error().display(), "Validation: Composition cannot be registered as a target");
  Result<Control> unknown = add(ControlTargetKind::Layer, 11, "nope");
  ASSERT_FALSE(unknown.ok());
  // An unknown Control id fails the same way, again without sending an add.
  EXPECT_EQ(unknown.error().display(), "Not found: Control not found: nope");
  EXPECT_EQ(adds(), 0u);
}

TEST_F(TargetService, DuplicateTargetSendsNothing) {
  // Layer 11 is already linked to effect 123, so adding it again must return the stored Control
  // untouched.
  Control linked = hue_;
  linked.targets = {test::linked_target(ControlTargetKind::Layer, 11, 123)};
  set_controls({linked});
  // Records are cleared after setup, so the empty check below covers only the second add.
  fake_.clear_records();
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, linked);
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(logs_.contains("add_target: skip duplicate target already registered"));
}

// Two adds of the same target race on the runtime and both report success. Yet only one target
// survives and the surplus effect is deleted, leaving the layer with its four original effects
// plus the kept one.
TEST_F(TargetService, TwoFastAddsKeepOneTargetAndDeleteTheExtraEffect) {
  auto one = runtime::spawn(runtime_.executor(), [this] { return add_target(ctx_, hue_.id, {ControlTargetKind::Layer, 11}); });
  auto two = runtime::spawn(runtime_.executor(), [this] { return add_target(ctx_, hue_.id, {ControlTargetKind::Layer, 11}); });
  // join wraps each task's result in an outer Result, so both levels must be ok.
  Result<Result<Control>> first = run(one.join());
  Result<Result<Control>> second = run(two.join());
  ASSERT_TRUE(first.ok() && first->ok());
  ASSERT_TRUE(second.ok() && second->ok());

  ASSERT_TRUE(wait_for_status(11, ControlTargetStatus::Linked));
  const Control c = control();
  ASSERT_EQ(c.targets.size(), 1u);
  EXPECT_EQ(deletes(), 1u);
  std::vector<std::int64_t> expected = kLayer11Effects;
  expected.push_back(*c.targets[0].effect_instance_id);
  EXPECT_EQ(fake_effect_ids(kLayer11), expected);
}

// The fake holds the new effect back for a minute, longer than the add waits, so no read shows it.
// The add logs its fallback to a full composition refresh, then fails without stamping or deleting
// anything and keeps no target.
TEST_F(TargetService, AnEffectNotYetInsertedIsNeverMistakenForTheNewOne) {
  fake_.set_effect_arrival(testing::EffectArrival::Absent, std::chrono::milliseconds(60000));
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().display(), "Not found: Failed to resolve new effect ID");
  EXPECT_TRUE(logs_.contains("add_target: target fetch failed, falling back to composition refresh"));
  EXPECT_EQ(stamps(), 0u);
  EXPECT_EQ(deletes(), 0u);
  EXPECT_TRUE(control().targets.empty());
  // Lets the held-back effect appear now.
  fake_.materialise_pending_effects();
}

TEST_F(TargetService, AnotherClientsAddAtTheSameMomentIsLeftAlone) {
  // After each effect add, the fake also inserts another client's Blur effect, id 9001, on layer
  // 11.
  fake_.after_effect_add([](bj::value& composition) {
    layer_effects(composition, 11)->push_back(bj::object{{"id", 9001}, {"name", "Blur"}, {"display_name", "Blur"}});
  });
  // The test runs twice, resetting controls, composition and records each time: once with our
  // effect readable at once and once with it held back.
  for (const bool ours_arrives : {true, false}) {
    SCOPED_TRACE(ours_arrives ? "ours shows at once" : "ours shows late");
    set_controls({hue_});
    load_composition(test::sample_composition_json());
    fake_.clear_records();
    fake_.set_effect_arrival(ours_arrives ? testing::EffectArrival::Immediate : testing::EffectArrival::Absent,
                             std::chrono::milliseconds(60000));
    Result<Control> added = add(ControlTargetKind::Layer, 11);
    // Effect 9001 is never stamped, whether or not ours can be found.
    EXPECT_EQ(requests_matching(request_under("POST", "/api/v1/composition/effects/by-id/9001")), 0u);
    if (ours_arrives) {
      ASSERT_TRUE(added.ok()) << added.error().display();
      EXPECT_NE(added->targets.at(0).effect_instance_id, 9001);
      EXPECT_EQ(stamps(), 1u);
    } else {
      // With ours absent, 9001 is the only new id, but its name does not fit, so the add fails
      // rather than take it.
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(stamps(), 0u);
    }
    EXPECT_EQ(deletes(), 0u);
    fake_.materialise_pending_effects();
  }
}

// A target whose effect was lost (EffectMissing, no effect id) is filled by the add rather than
// joined by a second target. The result is one add request and one target, now with an effect id
// and status PendingAdd.
TEST_F(TargetService, FillsATargetThatLostItsEffect) {
  Control missing = hue_;
  ControlTarget target;
  target.kind = ControlTargetKind::Layer;
  target.resolume_id = 11;
  target.name = "Stage left";
  target.status = ControlTargetStatus::EffectMissing;
  missing.targets = {target};
  set_controls({missing});
  Result<Control> added = add(ControlTargetKind::Layer, 11);
  ASSERT_TRUE(added.ok()) << added.error().display();
  ASSERT_EQ(added->targets.size(), 1u);
  EXPECT_TRUE(added->targets[0].effect_instance_id);
  EXPECT_EQ(added->targets[0].status, ControlTargetStatus::PendingAdd);
  EXPECT_EQ(adds(), 1u);
}

TEST_F(TargetService, RemoveTargetCases) {
  // The stamp this Control writes; two effects get it below to set up the ambiguous case.
  const std::string short_stamp = format_stamp("Hue", hue_.id);
  struct Case {
    const char* what;
    std::vector<ControlTarget> targets;
    std::int64_t remove;
    std::optional<std::string> error;
    std::vector<std::int64_t> left_on_layer;
  };
  ControlTarget ambiguous;
  ambiguous.kind = ControlTargetKind::Layer;
  ambiguous.resolume_id = 11;
  ambiguous.status = ControlTargetStatus::EffectAmbiguous;
  // remove names the target by its Resolume id (layer 11), not by effect id. A linked target
  // deletes only its own effect, 121. An ambiguous target has no effect id, so it deletes every
  // effect carrying the stamp (121 and 122). Id 123 matches no target and changes nothing.
  const Case cases[] = {
      {"linked", {test::linked_target(ControlTargetKind::Layer, 11, 121)}, 11, std::nullopt, {120, 122, 123}},
      {"ambiguous", {ambiguous}, 11, std::nullopt, {120, 123}},
      {"unknown id", {test::linked_target(ControlTargetKind::Layer, 11, 121)}, 123, "Not found: Target not found: 123",
       kLayer11Effects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Effects 121 and 122 carry the Control's stamp.
    std::string json = test::sample_composition_json();
    for (const auto& [id, name] : {std::pair{121, "Blur"}, std::pair{122, "Hue"}}) {
      // The exact text of each effect in the sample JSON is replaced with one that adds the
      // display name. std::string::replace throws std::out_of_range if find does not locate that
      // text.
      const std::string from = fmt::format(R"({{"id": {}, "name": "{}"}})", id, name);
      json.replace(json.find(from), from.size(),
                   fmt::format(R"({{"id": {}, "name": "{}", "display_name": "{}"}})", id, name, short_stamp));
    }
    load_composition(json);
    Control with = hue_;
    with.targets = c.targets;
    set_controls({with});
    // Clears the events from setup, so the checks below see only those of the removal.
    events_->take();

    Result<Control> removed = ask(mutation::RemoveTarget{hue_.id, c.remove, {}});
    EXPECT_EQ(fake_effect_ids(kLayer11), c.left_on_layer);
    if (c.error) {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().display(), *c.error);
      EXPECT_TRUE(events_->events().empty());
      // A failed removal leaves the stored Control as it was.
      EXPECT_EQ(control(), with);
      continue;
    }
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_TRUE(removed->targets.empty());
    // The returned Control is the one stored, and a single control-updated event announces it.
    EXPECT_EQ(control(), *removed);
    EXPECT_EQ(event_names(), std::vector<std::string>{"ovrel:control-updated"});
  }
}

}  // namespace
}  // namespace ovrel
