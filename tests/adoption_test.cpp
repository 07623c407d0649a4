/*
 * Service-level tests of adopting an existing effect into a Control and of releasing it, run
 * against a fake Resolume. The fixture loads a sample composition and then starts the state
 * worker. Table-driven cases check the adopted Control's name, effect URI, target and order, the
 * display-name stamp request, and the two events emitted. Other tests check three things: a stamp
 * answered with 404 refuses the adoption and leaves no Control, event or save; a Composition
 * target is refused before any request; and release restores plain names and drops the Control
 * even when Resolume fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "events/emitters.h"
#include "resolume/stamp.h"
#include "services/adoption_service.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using testing::request_to;
using testing::request_under;

class Adoption : public test::ServiceFixture {
 protected:
  // The composition is loaded before the worker starts, so the worker begins with the sample
  // composition's effects known.
  Adoption() {
    load_composition(test::sample_composition_json());
    start_worker();
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events_->events()) names.push_back(e.name);
    return names;
  }
  // The endpoint that receives a display name for one effect instance id; both the adoption stamp
  // and the release restore are posted here.
  static std::string stamp_path(std::int64_t id) {
    return fmt::format("/api/v1/composition/effects/by-id/{}/set-display-name", id);
  }
};

TEST_F(Adoption, AdoptCases) {
  Control hue = test::make_control("Hue", 1);
  hue.effect_uri = "effect:///video/Hue";
  Control other_hue = test::make_control("Hue", 2);  // same name, another effect
  // An effect put on by the user that the cache has not seen yet.
  const std::optional<std::int64_t> uncached = fake_.user_add_effect("/composition/layers/by-id/11", "Blur");
  ASSERT_TRUE(uncached);
  // `merged_into` is the id of the existing Control the adoption should join; when set, the
  // expected URI is hue's.
  struct Case {
    const char* what;
    std::vector<Control> existing;
    AdoptInput input;
    std::string name;
    std::string uri;
    std::optional<std::string> merged_into;
  } cases[] = {
      {"name null", {}, {122, ControlTargetKind::Layer, 11, std::nullopt}, "Hue", "effect:///video/Hue", std::nullopt},
      {"name empty", {}, {122, ControlTargetKind::Layer, 11, ""}, "Hue", "effect:///video/Hue", std::nullopt},
      {"name given", {}, {122, ControlTargetKind::Layer, 11, " Mine "}, " Mine ", "effect:///video/Hue", std::nullopt},
      {"effect unknown to the cache", {}, {*uncached, ControlTargetKind::Layer, 11, std::nullopt}, "Adopted Effect", "",
       std::nullopt},
      {"merge", {hue}, {122, ControlTargetKind::Layer, 11, std::nullopt}, "Hue", "effect:///video/Hue", hue.id},
      {"same name, other effect", {other_hue}, {122, ControlTargetKind::Layer, 11, std::nullopt}, "Hue",
       "effect:///video/Hue", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from its own Control list, with events and recorded requests cleared, so
    // the checks see only this adoption.
    set_controls(c.existing);
    events_->take();
    fake_.clear_records();

    Result<Control> adopted = ask(mutation::Adopt{c.input, {}});
    ASSERT_TRUE(adopted.ok()) << adopted.error().display();
    EXPECT_EQ(adopted->name, c.name);
    EXPECT_EQ(adopted->effect_uri, c.merged_into ? hue.effect_uri : c.uri);
    const ControlTarget& target = adopted->targets.back();
    EXPECT_EQ(target.kind, ControlTargetKind::Layer);
    EXPECT_EQ(target.resolume_id, 11);
    EXPECT_EQ(target.effect_instance_id, c.input.effect_instance_id);
    EXPECT_EQ(target.status, ControlTargetStatus::Linked);

    const auto list = controls();
    // A merge adds the target to hue, so the list stays at one Control with one target. Otherwise
    // a Control is appended with `order` equal to the old count, e.g. 1 in "same name, other
    // effect", where a matching name alone does not merge.
    if (c.merged_into) {
      EXPECT_EQ(adopted->id, *c.merged_into);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].targets.size(), 1u);
    } else {
      ASSERT_EQ(list.size(), c.existing.size() + 1);
      EXPECT_EQ(adopted->order, c.existing.size());
      EXPECT_EQ(adopted->targets.size(), 1u);
    }
    EXPECT_EQ(list.back(), *adopted);

    const auto stamp = fake_.wait_for_request(request_to("POST", stamp_path(c.input.effect_instance_id)));
    ASSERT_TRUE(stamp);
    // The stamp encodes the final name and id, so a merged adoption stamps with hue's id.
    EXPECT_EQ(stamp->body, format_stamp(adopted->name, adopted->id));

    const auto events = events_->events();
    // Adopted comes before created, and both carry the same payload.
    ASSERT_EQ(event_names(), (std::vector<std::string>{"ovrel:control-adopted", "ovrel:control-created"}));
    EXPECT_EQ(events[0].payload, events[1].payload);
  }
}

// The stamp is set before anything is kept: an effect that Resolume does not have (404) is refused with
// that answer and leaves no Control, no event and no save; any other failure of the stamp is a warning.
TEST_F(Adoption, AStampThatFindsNoEffectAdoptsNothing) {
  Control hue = test::make_control("Hue", 1);
  hue.effect_uri = "effect:///video/Hue";
  struct Case {
    const char* what;
    std::vector<Control> existing;
    AdoptInput input;
    std::function<void()> fault;
    std::string answer;
  } cases[] = {
      {"effect Resolume does not have", {}, {999, ControlTargetKind::Layer, 11, std::nullopt}, [] {},
       "Resolume API 404: The requested effect does not exist"},
      {"into a Control of the same name, of an effect gone since the cache was read", {hue},
       {122, ControlTargetKind::Layer, 11, std::nullopt},
       [this] { ASSERT_TRUE(fake_.user_remove_effect("/composition/layers/by-id/11", 122)); },
       "Resolume API 404: The requested effect does not exist"},
      {"Resolume failing otherwise", {}, {123, ControlTargetKind::Layer, 11, std::nullopt},
       [this] { fake_.fail_always(request_to("POST", stamp_path(123)), 500, "busy"); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_controls(c.existing);
    // Flushing first puts any save pending from `set_controls` into `writes_before`, so a later
    // rise in writes comes from the adoption.
    run(flush_autosave(ctx_->autosave_tx));
    const std::size_t writes_before = write_log_->writes().size();
    events_->take();
    logs_.clear();
    // The fault runs after the baseline is taken. In the second case it removes effect 122 from
    // the fake, so the merge into hue stamps an effect that is gone.
    c.fault();

    Result<Control> adopted = ask(mutation::Adopt{c.input, {}});
    EXPECT_EQ(adopted.ok() ? std::string("ok") : adopted.error().display(), c.answer);
    // This second flush makes any save from the adoption land before the write counts are
    // compared.
    run(flush_autosave(ctx_->autosave_tx));
    const bool refused = !adopted.ok();
    EXPECT_EQ(controls().size(), c.existing.size() + (refused ? 0 : 1));
    if (refused) {
      EXPECT_EQ(controls(), c.existing);
      EXPECT_TRUE(events_->events().empty());
      EXPECT_EQ(write_log_->writes().size(), writes_before);
      // For a 404 the refusal itself is the answer; no warning is logged.
      EXPECT_FALSE(logs_.contains("adopt: failed to stamp Ovrel display_name"));
    } else {
      EXPECT_EQ(event_names(), (std::vector<std::string>{"ovrel:control-adopted", "ovrel:control-created"}));
      EXPECT_GT(write_log_->writes().size(), writes_before);
      // A 500 from the stamp still adopts: the Control, its events and a save are kept, and only
      // the warning is logged.
      EXPECT_TRUE(logs_.contains("adopt: failed to stamp Ovrel display_name"));
    }
    // Failures set by a fault stay on the fake, so they are cleared before the next case.
    fake_.clear_failures();
  }
}

TEST_F(Adoption, CompositionIsRefused) {
  Result<Control> adopted = ask(mutation::Adopt{{100, ControlTargetKind::Composition, 0, std::nullopt}, {}});
  ASSERT_FALSE(adopted.ok());
  EXPECT_EQ(adopted.error().display(), "Validation: Composition cannot be registered as a target");
  EXPECT_TRUE(controls().empty());
  EXPECT_TRUE(events_->events().empty());
  // No POST of any path may be sent for a refused Composition target.
  EXPECT_EQ(requests_matching(request_under("POST", "")), 0u);
}

TEST_F(Adoption, ReleaseRestoresPlainNamesAndDropsTheControl) {
  Control first = test::make_control("Glow", 1, {test::linked_target(ControlTargetKind::Layer, 11, 120),
                                                 test::linked_target(ControlTargetKind::Clip, 30, 300)});
  Control second = test::make_control("B", 2);
  Control third = test::make_control("C", 3);
  first.order = 0;
  second.order = 1;
  third.order = 2;
  set_controls({first, second, third});

  Result<void> released = ask(mutation::Release{first.id, {}});
  ASSERT_TRUE(released.ok()) << released.error().display();
  for (const std::int64_t id : {120, 300}) {
    const auto restored = fake_.wait_for_request(request_to("POST", stamp_path(id)));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->body, "Glow");
  }
  const auto list = controls();
  ASSERT_EQ(list.size(), 2u);
  // The Controls left keep their orders 1 and 2; removing order 0 renumbers nothing.
  EXPECT_EQ(list[0].order, 1u);
  EXPECT_EQ(list[1].order, 2u);
  const std::string payload = R"({"id":")" + first.id + R"("})";
  EXPECT_EQ(events_->events(), (std::vector<testing::RecordingEventSink::Event>{
                                   {"ovrel:control-released", payload}, {"ovrel:control-deleted", payload}}));
  // Release only renames the effects; no DELETE is sent, so they stay in Resolume.
  EXPECT_EQ(requests_matching(request_under("DELETE", "")), 0u);

  // A second release of the same id is NotFound, so the Control is gone from the list.
  Result<void> again = ask(mutation::Release{first.id, {}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "Not found: Control not found: " + first.id);
}

TEST_F(Adoption, ReleaseWhileResolumeIsUnreachableStillSucceeds) {
  set_controls({test::make_control("Glow", 1, {test::linked_target(ControlTargetKind::Layer, 11, 120)})});
  fake_.fail_always(request_under("POST", ""), 500, "down");
  // A fresh `make_control` with the same arguments is used here only for its id, which matches the
  // stored Control's since the release succeeds.
  Result<void> released = ask(mutation::Release{test::make_control("Glow", 1).id, {}});
  ASSERT_TRUE(released.ok());
  EXPECT_TRUE(controls().empty());
  // With every POST failing, release still removes the Control and only logs the failed restore.
  EXPECT_TRUE(logs_.contains("release_control: failed to restore display_name"));
}

}  // namespace
}  // namespace ovrel
