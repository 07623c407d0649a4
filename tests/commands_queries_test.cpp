/*
 * Checks the read-only query commands as a caller reaches them by name through the command
 * harness, against a fake Resolume. Each test starts with an empty cache and an empty Control
 * list. The cache and set_controls helpers seed that state directly, without going through any
 * command. The composition tree and the adopt candidates are read from the cached composition. The
 * effect catalogue is fetched from the fake's effects endpoint on every call, so the fake's
 * failures and malformed replies surface as errors.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "models/resolume_composition.h"
#include "support/command_harness.h"
#include "support/fake_resolume.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using testing::Answer;
using testing::CommandHarness;

class QueryCommandsTest : public ::testing::Test {
 protected:
  // fake_.start() runs before ws_url() is read, so the harness is built pointing at a fake that
  // already listens.
  QueryCommandsTest() {
    fake_.start();
    CommandHarness::Options options;
    options.resolume_url = fake_.ws_url();
    harness_ = std::make_unique<CommandHarness>(std::move(options));
  }

  // Parses the JSON with the same reader the app uses and replaces the whole cached composition; a
  // parse failure stops the test with the reader's error text instead of caching nothing.
  void cache(const std::string& composition_json) {
    Result<Composition> read = read_composition(composition_json);
    ASSERT_TRUE(read.ok()) << read.error().display();
    harness_->run(harness_->state()->services->cache->replace_composition(std::move(*read)));
  }
  // The guard returned by write() lives until the function returns, so the list is replaced while
  // the write lock is held.
  void set_controls(std::vector<Control> controls) {
    auto list = harness_->run(harness_->state()->services->controls->write());
    *list = std::move(controls);
  }

  // Members are built in declaration order: home_ first, then fake_, then harness_, and they are
  // destroyed in reverse, so the harness is gone before the fake stops.
  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(QueryCommandsTest, TheTreeNeedsACachedComposition) {
  const Answer answer = harness_->invoke("get_composition_tree");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error(), "Not found: No cached composition. Call refresh_composition first.");
}

// Clips are kept only if they have an id and are Connected, Previewing or Selected. Their index is
// the 1-based slot in the full list, counting dropped clips, so 104 is index 5. A '#' becomes that
// slot or the layer's 1-based position ("Bass #" is third, giving "Bass 3"). An empty clip name
// becomes "Clip 5", but an empty layer name stays "". A thumbnail is reported only when not
// default and it has a path. Group layers are not listed, and id-less layers and groups are
// dropped.
TEST_F(QueryCommandsTest, TheTreeListsLoadedClipsUnderLabelledLayers) {
  cache(R"({
    "layers": [
      {"id": 1, "clips": [
        {"id": 100, "name": {"value": "Intro #"}, "connected": {"value": "Connected"},
         "thumbnail": {"path": "/thumb/100", "last_update": "5", "is_default": false}},
        {"id": 101, "name": {"value": "Gone"}, "connected": {"value": "Empty"}},
        {"id": 102, "name": {"value": "Never connected"}},
        {"id": 103, "name": {"value": "Default"}, "connected": {"value": "Previewing"},
         "thumbnail": {"path": "/thumb/default", "last_update": "1", "is_default": true}},
        {"id": 104, "name": {"value": ""}, "connected": {"value": "Connected"}},
        {"name": {"value": "No id"}, "connected": {"value": "Connected"}},
        {"id": 106, "connected": {"value": ""}},
        {"id": 107, "connected": {"value": "Selected"}, "thumbnail": {"is_default": false}}
      ]},
      {"id": 2, "name": {"value": "Top"}},
      {"id": 3, "name": {"value": "Bass #"}, "clips": []},
      {"name": {"value": "No id"}},
      {"id": 5, "name": {"value": ""}}
    ],
    "layergroups": [
      {"id": 20, "name": {"value": "Group #"}, "layers": [{"id": 21, "name": {"value": "Inside"}}]},
      {"name": {"value": "No id"}},
      {"id": 22}
    ]
  })");
  const Answer answer = harness_->invoke("get_composition_tree");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"name":"Composition","layers":[)"
            R"({"id":1,"name":"Layer 1","clips":[)"
            R"({"id":100,"name":"Intro 1","index":1,"connected":"Connected","thumbnail_path":"/thumb/100","thumbnail_last_update":"5"},)"
            R"({"id":103,"name":"Default","index":4,"connected":"Previewing","thumbnail_path":null,"thumbnail_last_update":null},)"
            R"({"id":104,"name":"Clip 5","index":5,"connected":"Connected","thumbnail_path":null,"thumbnail_last_update":null},)"
            R"({"id":107,"name":"Clip 8","index":8,"connected":"Selected","thumbnail_path":null,"thumbnail_last_update":null}]},)"
            R"({"id":2,"name":"Top","clips":[]},)"
            R"({"id":3,"name":"Bass 3","clips":[]},)"
            R"({"id":5,"name":"","clips":[]}],)"
            R"("layer_groups":[{"id":20,"name":"Group 1","layers":[]},{"id":22,"name":"Group 3","layers":[]}]})");
}

TEST_F(QueryCommandsTest, TheCatalogueKeepsNamedVideoEffects) {
  struct Case {
    std::string label;
    std::string catalogue;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"named entries in order, names unescaped",
       R"({"video":[{"idstring":"A","name":"Blur"},{"idstring":"B"},{"name":"Hue Rotate","presets":[]}],"audio":[{"name":"Gain"}]})",
       R"([{"uri":"effect:///video/Blur","name":"Blur"},{"uri":"effect:///video/Hue Rotate","name":"Hue Rotate"}])"},
      {"no video list", R"({"audio":[]})", "[]"},
      {"a null video list", R"({"video":null})", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.set_effect_catalogue(boost::json::parse(c.catalogue));
    const Answer answer = harness_->invoke("get_available_effects");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, c.expected);
  }

  // The fake fails one GET of the catalogue with 500, and the error text carries the status and
  // body. A video value that is a string rather than a list then fails as a deserialize error.
  fake_.fail_next(1, 500, "busy", testing::request_to("GET", "/api/v1/effects"));
  EXPECT_EQ(harness_->invoke("get_available_effects").error(), "Resolume API 500: busy");
  fake_.set_effect_catalogue(boost::json::parse(R"({"video":"Blur"})"));
  const std::string unreadable = harness_->invoke("get_available_effects").error();
  EXPECT_TRUE(unreadable.starts_with("Connection: Deserialize error: ")) << unreadable;
}

// With nothing cached the answer is an empty list, not an error.
TEST_F(QueryCommandsTest, AdoptCandidatesAreTheEffectsNoControlOwns) {
  EXPECT_EQ(harness_->invoke("list_adopt_candidates").json, "[]");

  Control own;
  own.id = "aaaaaaaa-0000-4000-8000-000000000001";
  own.name = "Own";
  // The third field, 1200, is the effect id bound on group 20, so that effect is excluded below
  // even though its display name carries no stamp.
  own.targets.push_back(ControlTarget{ControlTargetKind::LayerGroup, 20, 1200, "Group 1", ControlTargetStatus::Linked});
  set_controls({own});
  // Excluded: 1100 (its stamp matches the Control's short id aaaaaaaa), 1103 (no bypassed key),
  // the id-less effect, effect 1110 on the id-less layer, and bound 1200. Kept: 1101, whose stamp
  // names no Control, and 1102, reported as "Unknown" with a null display name. The composition's
  // own effect uses target id 0, and clip effects are listed with kind "clip".
  cache(R"({
    "video": {"effects": [{"id": 1000, "name": "Blur", "display_name": "Blur", "bypassed": {"value": false}}]},
    "layers": [
      {"id": 10, "video": {"effects": [
          {"id": 1100, "name": "Hue", "display_name": "Hue [Ovrel:aaaaaaaa]", "bypassed": {}},
          {"id": 1101, "name": "Wave", "display_name": "Wave [Ovrel:zzzzzzzz]", "bypassed": {"value": true}},
          {"id": 1102, "bypassed": {}},
          {"id": 1103, "name": "No bypass"},
          {"name": "No id", "bypassed": {}}]},
       "clips": [{"id": 30, "video": {"effects": [{"id": 1300, "name": "Clip effect", "bypassed": {}}]}}]},
      {"video": {"effects": [{"id": 1110, "name": "Layer without id", "bypassed": {}}]}}
    ],
    "layergroups": [
      {"id": 20, "video": {"effects": [{"id": 1200, "name": "Bound, unstamped", "bypassed": {}}]}}
    ]
  })");
  const Answer answer = harness_->invoke("list_adopt_candidates");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.json,
            R"([{"effect_instance_id":1000,"effect_name":"Blur","display_name":"Blur","target_kind":"composition","target_resolume_id":0},)"
            R"({"effect_instance_id":1101,"effect_name":"Wave","display_name":"Wave [Ovrel:zzzzzzzz]","target_kind":"layer","target_resolume_id":10},)"
            R"({"effect_instance_id":1102,"effect_name":"Unknown","display_name":null,"target_kind":"layer","target_resolume_id":10},)"
            R"({"effect_instance_id":1300,"effect_name":"Clip effect","display_name":null,"target_kind":"clip","target_resolume_id":30}])");
}

}  // namespace
}  // namespace ovrel
