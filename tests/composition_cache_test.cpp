/*
 * Checks the lookups and partial updates of the composition cache, plus the free functions that
 * search a Composition, against one fixed composition. The fixture parses kComposition once, keeps
 * a copy for the free functions, and installs it in its own cache through the runtime fixture's
 * run. Cache methods are awaitables, so each call is driven to completion by run or block_on. The
 * tests pin down which nested places each search covers, notably layers that exist only inside a
 * group.
 */
#include <gtest/gtest.h>

#include "resolume/cache.h"
#include "support/runtime_fixture.h"

namespace ovrel {
namespace {

// One composition effect, a top-level layer L1 with a clip, a group G1 whose layer L2 appears only inside
// it (as after a partial update), and a clip inside the group's layer.
constexpr const char* kComposition = R"({
  "video": {"effects": [{"id": 10, "name": "Transform", "display_name": "Blur [Ovrel:3f2a9c1e]"}]},
  "layers": [
    {"id": 1, "name": {"value": "Layer #"},
     "video": {"effects": [
        {"id": 11, "name": "Blur", "display_name": "Blur [Ovrel:3f2a9c1e]",
         "bypassed": {"id": 111, "value": false},
         "mixer": {"Blend": {"id": 112}, "Opacity": {"id": 113}},
         "params": {"Amount": {"id": 114}, "Odd": {"id": 2.5}, "Big": {"id": 9223372036854775808}},
         "effect": {"": {"id": 115}}},
        {"id": 12, "name": "Blur", "display_name": "Blur [Ovrel:3F2A9C1E]"},
        {"name": "NoId", "display_name": "x [Ovrel:3f2a9c1e]"}]},
     "clips": [{"id": 100, "name": {"value": ""}, "video": {"effects": [{"id": 13, "name": "Hue"}]}},
               {"id": 101, "name": {"value": "Intro ##"}}]}
  ],
  "layergroups": [
    {"id": 50, "name": {"value": ""}, "video": {"effects": []},
     "layers": [{"id": 2, "clips": [{"id": 200, "name": {"value": "Inside"}}]}]},
    {"id": 51}
  ]
})";

class CacheTest : public test::RuntimeFixture {
 protected:
  CacheTest() {
    auto c = read_composition(kComposition);
    EXPECT_TRUE(c.ok()) << c.error().display();
    // composition_ keeps its own copy so that find_layer and target_display_name can be tested
    // without taking the cache's lock.
    composition_ = *c;
    run(cache_.replace_composition(composition_));
  }
  CompositionCache cache_;
  Composition composition_;
};

TEST_F(CacheTest, ParameterPathsAndIds) {
  // Paths are listed in order: "bypassed", then mixer keys prefixed "mixer.", then params keys
  // unprefixed, then effect keys prefixed "effect.". The empty key therefore gives "effect.".
  EXPECT_EQ(run(cache_.effect_parameter_paths(ControlTargetKind::Layer, 1, 11)),
            (std::vector<std::string>{"bypassed", "mixer.Blend", "mixer.Opacity", "Amount", "Odd", "Big", "effect."}));
  struct Case {
    std::string path;
    std::optional<std::int64_t> id;
  } cases[] = {{"bypassed", 111}, {"mixer.Blend", 112}, {"Amount", 114}, {"effect.", 115},
               {"Odd", std::nullopt}, {"Big", std::nullopt}, {"mixer.Missing", std::nullopt}, {"Blend", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(run(cache_.cached_parameter_id(ControlTargetKind::Layer, 1, 11, c.path)), c.id) << c.path;
  }
  EXPECT_EQ(run(cache_.cached_parameter_id(ControlTargetKind::Layer, 1, 99, "bypassed")), std::nullopt);
  // Effect 13 sits on clip 100, so asking for it on clip 200 finds nothing and gives an empty
  // list, not an error.
  EXPECT_TRUE(run(cache_.effect_parameter_paths(ControlTargetKind::Clip, 200, 13)).empty());
}

TEST_F(CacheTest, StampedEffectsMatchTheShortIdExactly) {
  // Short ids are compared case-sensitively, so effects 11 and 12 each match only their own
  // spelling. The id-less effect is never returned despite its matching stamp.
  EXPECT_EQ(run(cache_.stamped_effects_on_target(ControlTargetKind::Layer, 1, "3f2a9c1e")),
            (std::vector<std::int64_t>{11}));
  EXPECT_EQ(run(cache_.stamped_effects_on_target(ControlTargetKind::Layer, 1, "3F2A9C1E")),
            (std::vector<std::int64_t>{12}));
  EXPECT_EQ(run(cache_.stamped_effects_on_target(ControlTargetKind::Composition, 0, "3f2a9c1e")),
            (std::vector<std::int64_t>{10}));
  EXPECT_EQ(run(cache_.cached_effect_name(13)), std::optional<std::string>("Hue"));
}

TEST_F(CacheTest, WhereLayersAndClipsAreFound) {
  const Composition& c = composition_;
  // A layer found inside a group reports its position within that group's list, 0-based, so layer
  // 2 is at 0.
  auto l2 = find_layer(c, 2);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->position, 0u);
  EXPECT_FALSE(find_clip(c, 200)) << "clips of layers inside groups are not searched";
  EXPECT_TRUE(find_clip(c, 101));
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Layer, 1), "Layer 1");
  // Layer 2 has no name and is first in its group, so it is named "Layer 1" just like top-level
  // layer 1.
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Layer, 2), "Layer 1");
  EXPECT_EQ(target_display_name(c, ControlTargetKind::LayerGroup, 50), "");
  EXPECT_EQ(target_display_name(c, ControlTargetKind::LayerGroup, 51), "Group 2");
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Clip, 100), "Clip 1");
  // Both '#' characters are replaced by the clip's 1-based slot, giving "Intro 22" for the second
  // clip.
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Clip, 101), "Intro 22");
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Clip, 200), std::nullopt);
  EXPECT_EQ(target_display_name(c, ControlTargetKind::Composition, 0), "Composition");

  // Only the four objects carrying a "video" block appear, in the order composition, layers,
  // groups, clips. Layer 2, group 51, clip 101 and clip 200 have none.
  auto targets = all_targets(c);
  std::vector<std::pair<ControlTargetKind, std::int64_t>> seen;
  for (const auto& t : targets) seen.emplace_back(t.kind, t.id);
  EXPECT_EQ(seen, (std::vector<std::pair<ControlTargetKind, std::int64_t>>{
                      {ControlTargetKind::Composition, 0}, {ControlTargetKind::Layer, 1},
                      {ControlTargetKind::LayerGroup, 50}, {ControlTargetKind::Clip, 100}}));
  EXPECT_EQ(all_effect_lists(c).size(), 4u);
}

TEST_F(CacheTest, PartialUpdates) {
  Layer inside;
  inside.id = 2;
  inside.name = StringParameter{std::nullopt, std::nullopt, std::string("Changed"), std::nullopt};
  // update_cached_layer does not reach a layer held inside a group, so layer 2 keeps its default
  // name.
  run(cache_.update_cached_layer(inside));
  {
    auto guard = run(cache_.composition.read());
    EXPECT_EQ(target_display_name(**guard, ControlTargetKind::Layer, 2), "Layer 1") << "group layers are not patched";
  }
  Clip clip;
  clip.id = 200;
  clip.name = StringParameter{std::nullopt, std::nullopt, std::string("Patched"), std::nullopt};
  // Unlike the layer update, the clip update does reach clip 200 inside the group's layer.
  run(cache_.update_cached_clip(clip));
  {
    auto guard = run(cache_.composition.read());
    const auto& group_layer = (*(*guard)->layergroups)[0].layers->front();
    EXPECT_EQ(group_layer.clips->front().name->value, "Patched");
  }
  LayerGroup group;
  group.id = 51;
  group.name = StringParameter{std::nullopt, std::nullopt, std::string("G#"), std::nullopt};
  // Group 51 is second, so "G#" reads as "G2".
  run(cache_.update_cached_layer_group(group));
  auto guard = run(cache_.composition.read());
  EXPECT_EQ(target_display_name(**guard, ControlTargetKind::LayerGroup, 51), "G2");
}

TEST(EmptyCache, LookupsGiveEmptyResults) {
  runtime::Runtime rt(2, 1);
  rt.start();
  CompositionCache cache;
  EXPECT_EQ(runtime::block_on(rt, cache.cached_effect_name(1)), std::nullopt);
  EXPECT_TRUE(runtime::block_on(rt, cache.stamped_effects_on_target(ControlTargetKind::Layer, 1, "x")).empty());
  Layer l;
  l.id = 1;
  // Updating a layer with no composition cached leaves the cache empty instead of creating one.
  runtime::block_on(rt, cache.update_cached_layer(l));
  auto guard = runtime::block_on(rt, cache.composition.read());
  EXPECT_FALSE(guard->has_value());
}

}  // namespace
}  // namespace ovrel
