/*
 * Tests the readers that turn JSON text into composition, layer group, layer, clip, effects and
 * product records, and the writers for product info and the effect catalogue. Each reader returns
 * a Result whose error shows a message with a line and column. A table pins the exact text for
 * each accepted or rejected input. Further tests show that absent, null and empty stay distinct,
 * that raw kept objects keep key order and number kinds, and that the writers emit every key in a
 * fixed order so that wire text survives a round trip.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "models/resolume_catalogue.h"
#include "models/resolume_composition.h"
#include "models/resolume_product.h"

namespace ovrel {
namespace {

// Collapses any reader's Result to "ok" or the JSON error's display text, so every row compares as
// a plain string.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("ok") : r.error().json_error().display();
}

using Read = std::function<std::string(std::string_view)>;

// One type-erased reader per record type, so a single table can mix record kinds.
const Read kComposition = [](std::string_view t) { return outcome(read_composition(t)); };
const Read kLayerGroup = [](std::string_view t) { return outcome(read_layer_group_bytes(t)); };
const Read kLayer = [](std::string_view t) { return outcome(read_layer_bytes(t)); };
const Read kClip = [](std::string_view t) { return outcome(read_clip_bytes(t)); };
const Read kEffects = [](std::string_view t) { return outcome(read_effects_bytes(t)); };
const Read kProduct = [](std::string_view t) { return outcome(read_product_info_bytes(t)); };

struct Case {
  const char* what;
  // Points at one of the shared constants instead of copying a std::function into each row.
  const Read* read;
  std::string input;
  std::string expected;  // "ok" or the error's display text
};

// nested_arrays(3) gives "[[[]]]"; depth counts toward the nesting limit of kept values.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Columns point at the last character of the offending token: in {"id":1.0} that is the 0 at
// column 9, and for {"id":null,"id":5} it is the second key's closing quote at column 15.
TEST(ResolumeRecords, ReadOutcomes) {
  // Every field is optional, so {} reads. An array is read positionally against a fixed element
  // count (Composition 9, Clip 6, ChoiceParameter 6). Integers must be whole and in range. A
  // repeated key fails even when the first value is null or the key is spelled with an escape.
  // Unknown keys such as "Layers" are skipped whatever they hold, including 400 levels of nesting
  // and out-of-range numbers. A kept dashboard value allows 125 nested arrays but not 126. Invalid
  // UTF-8 fails even inside a skipped string.
  const std::vector<Case> cases = {
      {"empty object", &kComposition, "{}", "ok"},
      {"empty array", &kComposition, "[]", "invalid length 0, expected struct Composition with 9 elements at line 1 column 2"},
      {"whole text null", &kComposition, "null", "invalid type: null, expected struct Composition at line 1 column 4"},
      {"speed as number", &kComposition, R"({"speed":1})",
       "invalid type: integer `1`, expected struct RangeParameter at line 1 column 10"},
      {"group has no speed", &kLayerGroup, R"({"speed":1})", "ok"},
      {"group master as number", &kLayerGroup, "{\n\"master\":1}",
       "invalid type: integer `1`, expected struct RangeParameter at line 2 column 10"},
      {"id twice, first null", &kLayer, R"({"id":null,"id":5})", "duplicate field `id` at line 1 column 15"},
      {"escaped key repeats", &kLayer, R"({"i\u0064":1,"id":2})", "duplicate field `id` at line 1 column 17"},
      {"name twice", &kProduct, R"({"name":"A","name":"B"})", "duplicate field `name` at line 1 column 18"},
      {"id with fraction", &kLayer, R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {"id as text", &kLayer, R"({"id":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 9"},
      {"id above i64", &kLayer, R"({"id":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"id at i64 min", &kLayer, R"({"id":-9223372036854775808})", "ok"},
      {"major with fraction", &kProduct, R"({"major":7.5})",
       "invalid type: floating point `7.5`, expected i64 at line 1 column 12"},
      {"clip video of two values", &kClip, R"({"video":[null,null]})", "trailing characters at line 1 column 16"},
      {"clip video of none", &kClip, R"({"video":[]})",
       "invalid length 0, expected struct ClipVideoTrack with 1 element at line 1 column 11"},
      {"effects of none", &kEffects, "[]", "invalid length 0, expected struct Effects with 1 element at line 1 column 2"},
      {"clip positional", &kClip, "[7,null,null,null,null,null]", "ok"},
      {"clip short array", &kClip, "[7,null]", "invalid length 2, expected struct Clip with 6 elements at line 1 column 8"},
      {"clip long array", &kClip, "[7,null,null,null,null,null,null]", "trailing characters at line 1 column 29"},
      {"choice of five", &kClip, R"({"connected":[1,null,null,null,null]})",
       "invalid length 5, expected struct ChoiceParameter with 6 elements at line 1 column 36"},
      {"index at i32 max", &kClip, R"({"connected":{"index":2147483647}})", "ok"},
      {"index above i32", &kClip, R"({"connected":{"index":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {"option a number", &kClip, R"({"connected":{"options":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {"option null", &kClip, R"({"connected":{"options":[null]}})",
       "invalid type: null, expected a string at line 1 column 29"},
      {"options one text", &kClip, R"({"connected":{"options":"a"}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 27"},
      {"options null", &kClip, R"({"connected":{"options":null}})", "ok"},
      {"is_default as text", &kClip, R"({"thumbnail":{"is_default":"false"}})",
       "invalid type: string \"false\", expected a boolean at line 1 column 34"},
      {"clip audio any value", &kClip, R"({"audio":[1,{"a":null}]})", "ok"},
      {"dashboard as array", &kComposition, R"({"dashboard":[]})",
       "invalid type: sequence, expected a map at line 1 column 13"},
      {"null layer", &kComposition, R"({"layers":[null]})", "invalid type: null, expected struct Layer at line 1 column 15"},
      {"layers as map", &kComposition, R"({"layers":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {"bare bypass", &kLayer, R"({"video":{"effects":[{"bypassed":true}]}})",
       "invalid type: boolean `true`, expected struct BooleanParameter at line 1 column 37"},
      {"null effect", &kLayer, R"({"video":{"effects":[null]}})",
       "invalid type: null, expected struct VideoEffect at line 1 column 25"},
      {"mixer as array", &kLayer, R"({"video":{"effects":[{"mixer":[]}]}})",
       "invalid type: sequence, expected a map at line 1 column 30"},
      {"min as text", &kLayer, R"({"master":{"min":"0"}})",
       "invalid type: string \"0\", expected f64 at line 1 column 20"},
      {"presets as map", &kEffects, R"({"video":[{"presets":{}}]})",
       "invalid type: map, expected a sequence at line 1 column 21"},
      {"preset id as text", &kEffects, R"({"video":[{"presets":[{"id":"1"}]}]})",
       "invalid type: string \"1\", expected i64 at line 1 column 31"},
      {"second document", &kComposition, "{} {}", "trailing characters at line 1 column 4"},
      {"white space around", &kComposition, " \t\r\n{}\n ", "ok"},
      {"undefined keys of any value", &kComposition,
       R"({"Layers":5,"x":1e400,"y":[[{"a":-1e999}]],"z":123456789012345678901234567890,"w":)" + nested_arrays(400) +
           "}",
       "ok"},
      {"kept nesting at the limit", &kComposition, R"({"dashboard":{"a":)" + nested_arrays(125) + "}}", "ok"},
      {"kept nesting past the limit", &kComposition, R"({"dashboard":{"a":)" + nested_arrays(126) + "}}",
       "recursion limit exceeded at line 1 column 144"},
      {"invalid UTF-8 in a kept string", &kComposition, "{\"name\":{\"value\":\"a\xff\"}}",
       "invalid unicode code point at line 1 column 20"},
      {"invalid UTF-8 in a skipped string", &kComposition, "{\"other\":\"\xc3\"}",
       "invalid unicode code point at line 1 column 11"},
      {"truncated", &kComposition, R"({"layers":[{"id":1)", "EOF while parsing an object at line 1 column 18"},
  };
  // The case label and input are streamed so that a failing row can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ((*c.read)(c.input), c.expected) << c.what << ": " << c.input;
  }
}

TEST(ResolumeRecords, AbsentNullAndEmptyStayDistinct) {
  // Explicit null and absence both give an empty optional, while [] gives a present empty vector;
  // "Layers" is ignored because key matching is case-sensitive.
  auto absent = read_composition(R"({"layers":null,"layergroups":[],"Layers":[{}]})");
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_FALSE(absent->layers.has_value());
  ASSERT_TRUE(absent->layergroups.has_value());
  EXPECT_TRUE(absent->layergroups->empty());

  // A present video object with no effects key differs from a clip video whose effects is [].
  auto layer = read_layer_bytes(R"({"video":{},"clips":[{"video":{"effects":[]}}]})");
  ASSERT_TRUE(layer) << layer.error().display();
  ASSERT_TRUE(layer->video.has_value());
  EXPECT_FALSE(layer->video->effects.has_value());
  ASSERT_TRUE(layer->clips->at(0).video->effects.has_value());
  EXPECT_TRUE(layer->clips->at(0).video->effects->empty());

  // A positional array of the id and five nulls equals a Clip with only the id set.
  auto clip = read_clip_bytes("[7,null,null,null,null,null]");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->id, 7);
  Clip only_id;
  only_id.id = 7;
  EXPECT_EQ(*clip, only_id);

  // INT64_MIN is read exactly, and the integer 1 in a double field becomes 1.0.
  auto min = read_layer_bytes(R"({"id":-9223372036854775808,"master":{"value":1}})");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->id, INT64_MIN);
  EXPECT_EQ(min->master->value, 1.0);
}

TEST(ResolumeRecords, KeptObjectsKeepTextOrderAndNumberKinds) {
  // Inside a kept raw object a repeated key is no error: the later value replaces the earlier one
  // in its first position, so there are two keys with a = 3 first.
  auto c = read_composition(R"({"dashboard":{"a":1,"b":2,"a":3}})");
  ASSERT_TRUE(c) << c.error().display();
  const boost::json::object& dashboard = *c->dashboard;
  ASSERT_EQ(dashboard.size(), 2u);
  EXPECT_EQ(dashboard.begin()->key(), "a");
  EXPECT_EQ(dashboard.begin()->value(), boost::json::value(3));
  EXPECT_EQ((dashboard.begin() + 1)->key(), "b");

  // Effect params are kept raw in text order, so 1 stays int64 and 1.0 stays double.
  auto layer = read_layer_bytes(
      R"({"video":{"effects":[{"id":5,"bypassed":{"id":7,"value":false},)"
      R"("params":{"Width":{"id":1,"value":1},"Amount":{"id":2,"value":1.0},"Blur":{}}}]}})");
  ASSERT_TRUE(layer) << layer.error().display();
  const VideoEffect& effect = layer->video->effects->at(0);
  EXPECT_EQ(effect.id, 5);
  EXPECT_EQ(effect.bypassed->id, 7);
  // An absent mixer stays nullopt.
  EXPECT_FALSE(effect.mixer.has_value());
  std::vector<std::string> keys;
  for (const auto& entry : *effect.params) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Width", "Amount", "Blur"}));
  EXPECT_TRUE(effect.params->at("Width").at("value").is_int64());
  EXPECT_TRUE(effect.params->at("Amount").at("value").is_double());
}

TEST(ResolumeRecords, ProductIsWrittenWithEveryKeyInOrder) {
  ProductInfo only_name;
  only_name.name = "Arena";
  // Unset fields are written as null, and every key appears in the fixed order.
  EXPECT_EQ(product_info_to_json(only_name),
            R"({"name":"Arena","major":null,"minor":null,"micro":null,"revision":null})");
  const std::string wire = R"({"name":"Arena","major":7,"minor":23,"micro":2,"revision":51094})";
  auto product = read_product_info_bytes(wire);
  ASSERT_TRUE(product);
  // A full record is written back byte for byte.
  EXPECT_EQ(product_info_to_json(*product), wire);
  // The unknown key extra is ignored, whatever it holds.
  auto partial = read_product_info_bytes(R"({"name":"Avenue","extra":{"x":[1]}})");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->major.has_value());
}

TEST(ResolumeRecords, EffectCatalogueReadsAndWritesBack) {
  // The null name and null presets must also be reproduced in the written text.
  const std::string wire =
      R"({"video":[{"idstring":"A139","name":"Blow","presets":[{"id":2026888427,"name":"Bright Lines"}]},)"
      R"({"idstring":"A2","name":null,"presets":null}]})";
  auto definitions = read_effect_definitions(wire);
  ASSERT_TRUE(definitions) << definitions.error().display();
  ASSERT_EQ(definitions->size(), 2u);
  EXPECT_EQ(definitions->at(0).presets->at(0).id, 2026888427);
  EXPECT_FALSE(definitions->at(1).name.has_value());
  Effects catalogue;
  catalogue.video = *definitions;
  EXPECT_EQ(effects_to_json(catalogue), wire);

  // The missing, null and empty forms of the video list each read as no definitions.
  for (const char* empty : {"{}", R"({"video":null})", R"({"video":[]})"}) {
    auto none = read_effect_definitions(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

}  // namespace
}  // namespace ovrel
