/*
 * Checks how the JSON readers and writers for project, control, control target, parameter
 * metadata, command input and app config records accept or reject text, and the exact error
 * messages they give. Each record is read from both an object form and a positional array form,
 * and written back in a fixed compact or pretty form. Errors are compared through their display
 * text, which puts a "Serialization: " prefix before the reader's message and its line and column.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "models/control.h"
#include "models/parameter_metadata.h"
#include "models/project.h"

namespace ovrel {
namespace {

// Turns a result into one comparable string: "ok" on success, else the error's display text, so a
// single EXPECT_EQ covers both outcomes.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().display();
}

// Duplicate keys are an error, and "effects" counts as the same field as "controls", so giving
// both is a duplicate `controls`. The array form needs its first two elements, and the other two
// take defaults. Trailing whitespace is allowed, but a leading byte order mark is not. Unknown
// keys are skipped even when they are nested. Columns point just past the token that failed.
TEST(ProjectRecord, ReadingErrors) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"name":"a","name":"b","controls":[]})", "Serialization: duplicate field `name` at line 1 column 18"},
      {R"({"controls":[]})", "Serialization: missing field `name` at line 1 column 15"},
      {R"({"name":"a"})", "Serialization: missing field `controls` at line 1 column 12"},
      {R"({"name":"a","controls":[],"effects":[]})", "Serialization: duplicate field `controls` at line 1 column 35"},
      {R"({"name":"a","effects":[],"controls":[]})", "Serialization: duplicate field `controls` at line 1 column 35"},
      {R"(["a"])", "Serialization: invalid length 1, expected struct Project with 4 elements at line 1 column 5"},
      {R"(["a",[]])", "ok"},
      {R"("a")", "Serialization: invalid type: string \"a\", expected struct Project at line 1 column 3"},
      {R"({"name":"a","controls":[]} x)", "Serialization: trailing characters at line 1 column 28"},
      {"{\"name\":\"a\",\"controls\":[]} \t\r\n", "ok"},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"controls\":[]}", "Serialization: expected value at line 1 column 1"},
      {R"({"name":"a","controls":[],"version":-1})", "Serialization: invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"name":"a","controls":[],"unknown":{"deep":[1,2,{"x":null}]}})", "ok"},
      {R"({"name":"a","controls":[{"id":"x","name":"n","effect_uri":"u","targets":[],"order":-1}]})",
       "Serialization: invalid value: integer `-1`, expected u64 at line 1 column 85"},
      {R"({"name":"a","controls":[{"id":"x","effect_uri":"u","targets":[]}]})",
       "Serialization: missing field `name` at line 1 column 64"},
  };
  // Streaming the input into the assertion shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(parse_project_json(c.text)), c.expected) << c.text;
}

// The array form of a target needs its first three elements, and name and status default to "" and
// effect_missing. In the object form, key order does not matter, and the output always follows one
// order. Kind may also be given as a one-key object, and status must match case.
TEST(ControlTargetRecord, ArrayAndObjectForms) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" then the compact form, or the error
  } cases[] = {
      {R"(["layer",5])", "Serialization: invalid length 2, expected struct ControlTarget with 5 elements at line 1 column 11"},
      {R"(["layer",5,null])",
       R"({"kind":"layer","resolume_id":5,"effect_instance_id":null,"name":"","status":"effect_missing"})"},
      {R"({"kind":"layer","resolume_id":5})",
       R"({"kind":"layer","resolume_id":5,"effect_instance_id":null,"name":"","status":"effect_missing"})"},
      {R"({"resolume_id":7,"status":"linked","kind":"clip","effect_instance_id":9,"name":"C"})",
       R"({"kind":"clip","resolume_id":7,"effect_instance_id":9,"name":"C","status":"linked"})"},
      {R"({"kind":{"layergroup":null},"resolume_id":1})",
       R"({"kind":"layergroup","resolume_id":1,"effect_instance_id":null,"name":"","status":"effect_missing"})"},
      {R"(["layer",5,null,"n","linked","extra"])", "Serialization: trailing characters at line 1 column 30"},
      {R"({"kind":"layer","resolume_id":5,"status":"Linked"})",
       "Serialization: unknown variant `Linked`, expected one of `linked`, `pending_add`, `effect_missing`, "
       "`target_missing`, `effect_ambiguous` at line 1 column 49"},
      {R"({"kind":3,"resolume_id":5})", "Serialization: expected value at line 1 column 9"},
      {R"(5)", "Serialization: invalid type: integer `5`, expected struct ControlTarget at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // A case only succeeds if read_control_target succeeds and finish also succeeds on the same
    // reader, so anything left after the value fails the read.
    auto read = [&]() -> std::string {
      json::Reader r(c.text);
      ControlTarget t;
      // The reader's error carries no prefix, so it is added here to match the other tests'
      // expected strings.
      if (!read_control_target(r, t) || !r.finish()) return "Serialization: " + r.error().display();
      json::Writer w;
      write_control_target(w, t);
      return w.take();
    };
    EXPECT_EQ(read(), c.expected) << c.text;
  }
}

// Target kinds are lowercase in JSON, so "Layer" is rejected. The command input's array form holds
// exactly two elements, so a third one is trailing text.
TEST(CommandInputs, Readers) {
  EXPECT_EQ(outcome(parse_control_target_input_json(R"({"kind":"Layer","resolume_id":1})")),
            "Serialization: unknown variant `Layer`, expected one of `composition`, `layergroup`, `layer`, `clip` "
            "at line 1 column 15");
  EXPECT_EQ(outcome(parse_control_target_input_json(R"(["clip",4])")), "ok");
  EXPECT_EQ(outcome(parse_control_target_input_json(R"(["clip",4,1])")),
            "Serialization: trailing characters at line 1 column 11");
  EXPECT_EQ(outcome(parse_control_target_input_json(R"({"resolume_id":1,"resolume_id":2})")),
            "Serialization: duplicate field `resolume_id` at line 1 column 30");

  // In the object form, a null name and a missing name both read as no name, as the equality check
  // below shows.
  auto adopt = parse_adopt_input_json(R"({"effect_instance_id":1,"target_kind":"layer","target_resolume_id":2,"name":null})");
  ASSERT_TRUE(adopt.ok());
  EXPECT_FALSE(adopt->name.has_value());
  EXPECT_EQ(*adopt, *parse_adopt_input_json(R"({"target_resolume_id":2,"target_kind":"layer","effect_instance_id":1})"));
  // The array form of the adopt input needs all four elements, including the name, even though the
  // object form may leave the name out.
  EXPECT_EQ(outcome(parse_adopt_input_json(R"([1,"layer",2])")),
            "Serialization: invalid length 3, expected struct AdoptInput with 4 elements at line 1 column 13");
  EXPECT_EQ(parse_adopt_input_json(R"([1,"layer",2,"Blur"])")->name, std::optional<std::string>("Blur"));
}

// Composition is a valid kind for reading but is rejected when a new target is registered. The
// other three kinds pass. display_name gives the capitalised spelling, not the lowercase JSON one.
TEST(TargetKind, CompositionIsNeverANewTarget) {
  auto composition = validate_target_kind(ControlTargetKind::Composition);
  ASSERT_FALSE(composition.ok());
  EXPECT_EQ(composition.error().display(), "Validation: Composition cannot be registered as a target");
  for (auto kind : {ControlTargetKind::LayerGroup, ControlTargetKind::Layer, ControlTargetKind::Clip}) {
    EXPECT_TRUE(validate_target_kind(kind).ok());
  }
  EXPECT_EQ(display_name(ControlTargetKind::LayerGroup), "LayerGroup");
}

// Optional fields left out of the input are written as null, in a fixed key order, whatever order
// the input used.
TEST(ParameterMetadataRecord, ReadingAndWriting) {
  auto m = parse_parameter_metadata_json(R"({"param_type":"range","display_name":"Amount","name":"amount"})");
  ASSERT_TRUE(m.ok());
  json::Writer w;
  write_parameter_metadata(w, *m);
  EXPECT_EQ(w.str(),
            R"({"name":"amount","display_name":"Amount","param_type":"range","value":null,"min":null,"max":null,)"
            R"("options":null,"index":null,"palette":null,"view":null})");

  // The value is kept as written, including its key order and 1.0 against 2. Min and max come back
  // as floats, so 0 is written as 0.0. An empty view object gains all five of its fields, each set
  // to null.
  auto full = parse_parameter_metadata_json(
      R"({"name":"a","display_name":"A","param_type":"choice","value":{"z":1,"a":[1.0,2]},"min":0,"max":1,)"
      R"("options":["x"],"index":-3,"palette":[],"view":{}})");
  ASSERT_TRUE(full.ok()) << full.error().display();
  json::Writer w2;
  write_parameter_metadata(w2, *full);
  EXPECT_EQ(w2.str(),
            R"({"name":"a","display_name":"A","param_type":"choice","value":{"z":1,"a":[1.0,2]},"min":0.0,"max":1.0,)"
            R"("options":["x"],"index":-3,"palette":[],"view":{"suffix":null,"step":null,"multiplier":null,)"
            R"("display_units":null,"control_type":null}})");

  EXPECT_EQ(outcome(parse_parameter_metadata_json(R"({"name":"a","display_name":"A","param_type":"slider"})")),
            "Serialization: unknown variant `slider`, expected one of `range`, `boolean`, `choice`, `color`, "
            "`string`, `integer`, `event`, `trigger`, `state` at line 1 column 52");
  // index is a 32-bit signed integer, so 2147483648, one above the largest value, is out of range.
  EXPECT_EQ(outcome(parse_parameter_metadata_json(R"({"name":"a","display_name":"A","param_type":"range","index":2147483648})")),
            "Serialization: invalid value: integer `2147483648`, expected i32 at line 1 column 70");
  // Nine positional elements are one short of the ten fields.
  EXPECT_EQ(outcome(parse_parameter_metadata_json(R"(["a","A","range",null,null,null,null,null,null])")),
            "Serialization: invalid length 9, expected struct ParameterMetadata with 10 elements at line 1 column 47");
}

// A repeated key inside the template map is not an error, unlike repeated struct fields. The later
// list replaces the earlier one, leaving one entry that is empty.
TEST(ParameterTemplates, RepeatedUriKeepsTheLaterList) {
  auto p = parse_project_json(
      R"({"name":"p","controls":[],"parameter_templates":{"u":[{"name":"a","display_name":"A","param_type":"range"}],)"
      R"("u":[]}})");
  ASSERT_TRUE(p.ok()) << p.error().display();
  ASSERT_EQ(p->parameter_templates.size(), 1u);
  EXPECT_TRUE(p->parameter_templates.at("u").empty());
}

// Every app config field has a default, so "{}" gives the default URL, project "Default", version
// 1 and no recent projects.
TEST(AppConfigRecord, DefaultsAndForms) {
  auto empty = parse_app_config_json("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->resolume_url, "ws://127.0.0.1:8080/api/v1");
  EXPECT_EQ(empty->active_project, "Default");
  EXPECT_EQ(empty->version, 1u);
  EXPECT_TRUE(empty->recent_projects.empty());

  // The array form holds at most four elements, so a fifth one is trailing text. Shorter arrays,
  // and even an empty one, fill the rest from the defaults.
  EXPECT_EQ(outcome(parse_app_config_json(R"(["ws://x","P",2,[],5])")),
            "Serialization: trailing characters at line 1 column 20");
  auto two = parse_app_config_json(R"(["ws://x","P"])");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->active_project, "P");
  EXPECT_EQ(two->version, 1u);
  EXPECT_EQ(outcome(parse_app_config_json("[]")), "ok");
  // null is not taken as "all defaults" and is rejected as the wrong type.
  EXPECT_EQ(outcome(parse_app_config_json("null")),
            "Serialization: invalid type: null, expected struct AppConfig at line 1 column 4");

  // The unknown "theme" key is dropped, and the pretty writer uses two-space indents with no
  // newline at the end.
  auto unknown = parse_app_config_json(R"({"theme":"dark","active_project":"Show"})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(*app_config_to_pretty_json(*unknown),
            "{\n  \"resolume_url\": \"ws://127.0.0.1:8080/api/v1\",\n  \"active_project\": \"Show\",\n  \"version\": 1,\n"
            "  \"recent_projects\": []\n}");
}

// Reads in binary mode so the bytes stay exact for the byte-for-byte comparison. A missing file
// gives an empty string, which the golden test checks for.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reading the golden file and writing it back must give the same bytes, so any change to key
// order, indentation or number format shows up here. The last character being '}' confirms that no
// newline is added.
TEST(ProjectRecord, PrettyFormIsStable) {
  const std::string golden = read_file(std::string(OVREL_TEST_DATA_DIR) + "/project_pretty.json");
  ASSERT_FALSE(golden.empty());
  auto project = parse_project_json(golden);
  ASSERT_TRUE(project.ok()) << project.error().display();
  auto written = project_to_pretty_json(*project);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, golden);
  EXPECT_EQ(written->back(), '}');
}

// The "effects" key fills controls, and the version and template map take their defaults when
// written.
TEST(ProjectRecord, EffectsKeyAndDefaults) {
  auto p = parse_project_json(R"({"name":"Old","effects":[]})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*project_to_pretty_json(*p),
            "{\n  \"name\": \"Old\",\n  \"controls\": [],\n  \"version\": 1,\n  \"parameter_templates\": {}\n}");
}

// The target is built with only kind and id, so it is written with the defaults null, "" and
// effect_missing.
TEST(ControlRecord, CompactForm) {
  Control c{"0b7d0c4e-9f0a-4c1e-8d6e-2f1a3b4c5d6e", "Blur", "effect:///video/Blur", {{ControlTargetKind::Layer, 5}}, 2, {}};
  EXPECT_EQ(control_to_json(c),
            R"({"id":"0b7d0c4e-9f0a-4c1e-8d6e-2f1a3b4c5d6e","name":"Blur","effect_uri":"effect:///video/Blur",)"
            R"("targets":[{"kind":"layer","resolume_id":5,"effect_instance_id":null,"name":"","status":"effect_missing"}],)"
            R"("order":2,"hidden_parameters":[]})");
  // Writing and then reading gives an equal control, so no field is lost in the round trip.
  auto back = parse_control_json(control_to_json(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  EXPECT_EQ(outcome(parse_control_json(R"({"id":"x","effect_uri":"u","targets":[]})")),
            "Serialization: missing field `name` at line 1 column 40");
}

TEST(AppErrorDisplay, Templates) {
  EXPECT_EQ(AppError::resolume_api(404, "").display(), "Resolume API 404: ");
  EXPECT_EQ(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "IO: No such file or directory (os error 2)");
  EXPECT_EQ(AppError::io_errno(13).display(), "IO: Permission denied (os error 13)");
  EXPECT_EQ(AppError::serialization({"expected value", 3, 1}).display(),
            "Serialization: expected value at line 3 column 1");
  EXPECT_EQ(AppError::serialization({"writer failed", 0, 0}).display(), "Serialization: writer failed");
  EXPECT_EQ(AppError::resolume_api(412, "busy").debug(), "ResolumeApi { status: 412, body: \"busy\" }");
  EXPECT_EQ(AppError::not_found("project 'X'").debug(), "NotFound(\"project 'X'\")");
}

}  // namespace
}  // namespace ovrel
