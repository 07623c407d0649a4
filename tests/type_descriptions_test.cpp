/*
 * Tests the type catalogue and the functions that describe the program's records and enums into
 * it. Describing a type registers it, and the types it refers to, once under an identity. It
 * returns a reference that resolve() turns back into the named entry. Repeating a registration, in
 * any order, must return equal references and leave the catalogue unchanged. Other cases check
 * that each record's described field order and optional keys agree with what its JSON writer emits
 * and its reader accepts, and that the recursive JsonValue refers to itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/control.h"
#include "models/parameter_metadata.h"
#include "models/parse.h"
#include "models/project.h"
#include "models/type_definitions.h"
#include "models/ui_records.h"

namespace ovrel {
namespace {

using Define = TypeDescription (*)(TypeCatalogue&);

// Lists names in the catalogue's own order, which the tests expect to follow the order in which
// types were first met.
std::vector<std::string> names_of(const TypeCatalogue& catalogue) {
  std::vector<std::string> out;
  for (const NamedTypeDescription* d : catalogue.types()) out.push_back(d->name);
  return out;
}

// Assumes the entry is a record and keeps its described field order.
std::vector<std::string> field_names(const NamedTypeDescription& d) {
  std::vector<std::string> out;
  for (const RecordField& f : d.record()->fields) out.push_back(f.name);
  return out;
}

// The fields marked optional, the only ones an array form may cut off, as the reading test below
// checks.
std::set<std::string> optional_field_names(const NamedTypeDescription& d) {
  std::set<std::string> out;
  for (const RecordField& f : d.record()->fields) {
    if (f.optional) out.insert(f.name);
  }
  return out;
}

// Runs a describing function and resolves its reference to the catalogue entry it names.
const NamedTypeDescription& describe(Define define, TypeCatalogue& catalogue) {
  const NamedTypeDescription* d = catalogue.resolve(define(catalogue));
  EXPECT_NE(d, nullptr);
  return *d;
}

// Describing Control registers four types: Control first, then the target record and the two enums
// met inside it.
TEST(TypeDescriptions, ControlRegistersTargetKindAndStatusOnce) {
  TypeCatalogue catalogue;
  const TypeDescription control = control_type_definition(catalogue);
  EXPECT_EQ(names_of(catalogue),
            (std::vector<std::string>{"Control", "ControlTarget", "ControlTargetKind", "ControlTargetStatus"}));

  // The references inside Control point at the very entries the other describing operations answer.
  const NamedTypeDescription* c = catalogue.resolve(control);
  ASSERT_NE(c, nullptr);
  // targets is a list whose element is exactly the reference that the target's own describing
  // function returns, so no second ControlTarget entry is made.
  const ListType* targets = c->field("targets")->type->as<ListType>();
  ASSERT_NE(targets, nullptr);
  EXPECT_EQ(*targets->element, control_target_type_definition(catalogue));
  const NamedTypeDescription* target = catalogue.resolve(*targets->element);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(*target->field("kind")->type, control_target_kind_type_definition(catalogue));
  EXPECT_EQ(*target->field("status")->type, control_target_status_type_definition(catalogue));
  // A nullable 64-bit integer: a target may have no effect id yet.
  EXPECT_EQ(*target->field("effect_instance_id")->type,
            TypeDescription::nullable(TypeDescription::primitive(PrimitiveType::I64)));
  // Calling the three other describing functions added nothing.
  EXPECT_EQ(catalogue.size(), 4u);

  const EnumType* status = catalogue.find("ControlTargetStatus")->enumeration();
  ASSERT_NE(status, nullptr);
  std::vector<std::string> documented;
  for (const EnumVariant& v : status->variants) {
    // Every status is a plain name with no fields, and only effect_ambiguous carries
    // documentation.
    EXPECT_EQ(v.fields, EnumVariant::Fields::None);
    if (!v.doc.empty()) documented.push_back(v.name);
  }
  EXPECT_EQ(documented, std::vector<std::string>{"effect_ambiguous"});
}

// Every describing function under test; together they register twelve distinct types.
const Define kAllDefinitions[] = {
    app_config_type_definition,
    control_type_definition,
    control_target_type_definition,
    control_target_kind_type_definition,
    control_target_status_type_definition,
    parameter_view_dto_type_definition,
    parameter_metadata_type_definition,
    parameter_type_type_definition,
    json_value_type_definition,
    composition_tree_clip_type_definition,
    composition_tree_group_type_definition,
    composition_tree_layer_type_definition,
};

TEST(TypeDescriptions, SecondRegistrationChangesNothing) {
  TypeCatalogue catalogue;
  std::vector<TypeDescription> first;
  for (Define define : kAllDefinitions) first.push_back(define(catalogue));
  // A copy taken after the first pass, compared whole after the second pass.
  const TypeCatalogue after_first = catalogue;
  ASSERT_EQ(catalogue.size(), 12u);

  for (std::size_t i = 0; i < std::size(kAllDefinitions); ++i) {
    EXPECT_EQ(kAllDefinitions[i](catalogue), first[i]) << i;
  }
  EXPECT_EQ(catalogue, after_first);
  const std::vector<std::string> names = names_of(catalogue);
  // Checks that the twelve names contain no repeats.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  // Meeting the types in another order gives the same descriptions.
  TypeCatalogue reversed;
  for (auto it = std::rbegin(kAllDefinitions); it != std::rend(kAllDefinitions); ++it) (*it)(reversed);
  ASSERT_EQ(reversed.size(), catalogue.size());
  for (const NamedTypeDescription* d : catalogue.types()) {
    // Entries are looked up by identity, since reversed registration lists the types in another
    // order.
    const NamedTypeDescription* other = reversed.find(d->identity);
    ASSERT_NE(other, nullptr) << d->name;
    EXPECT_EQ(*other, *d);
  }
}

TEST(TypeDescriptions, JsonValueRefersToItself) {
  TypeCatalogue catalogue;
  // ParameterMetadata pulls in ParameterType, JsonValue and ParameterViewDto, in the order its
  // fields meet them.
  const NamedTypeDescription& metadata = describe(parameter_metadata_type_definition, catalogue);
  EXPECT_EQ(names_of(catalogue),
            (std::vector<std::string>{"ParameterMetadata", "ParameterType", "JsonValue", "ParameterViewDto"}));

  // Every field after param_type may be null.
  const auto& fields = metadata.record()->fields;
  // Index 3 is value, the first field after name, display_name and param_type.
  for (std::size_t i = 3; i < fields.size(); ++i) {
    EXPECT_NE(fields[i].type->as<NullableType>(), nullptr) << fields[i].name;
  }
  const TypeDescription self = json_value_type_definition(catalogue);
  EXPECT_EQ(*metadata.field("value")->type, TypeDescription::nullable(self));

  const NamedTypeDescription* json_value = catalogue.find("JsonValue");
  ASSERT_NE(json_value, nullptr);
  const EnumType* body = json_value->enumeration();
  ASSERT_NE(body, nullptr);
  // Untagged representation: the variants carry no tag in the JSON.
  EXPECT_EQ(body->representation.kind, EnumRepresentation::Kind::Untagged);
  ASSERT_EQ(body->variants.size(), 6u);

  const TypeDescription text = TypeDescription::text();
  EXPECT_EQ(body->variants[0].fields, EnumVariant::Fields::None);
  // The variant contents in order are none, a boolean, an f64, text, a list of JsonValue, and a
  // map from text to JsonValue. The last two refer back to the type being described.
  const std::vector<TypeDescription> expected_content[] = {
      {},
      {TypeDescription::boolean()},
      {TypeDescription::primitive(PrimitiveType::F64)},
      {text},
      {TypeDescription::list_of(self)},
      {TypeDescription::map_of(text, self)},
  };
  for (std::size_t i = 0; i < body->variants.size(); ++i) {
    EXPECT_EQ(body->variants[i].unnamed_fields, expected_content[i]) << body->variants[i].name;
  }
  // The self-reference resolves to the same entry, and registering it added no other: there are
  // still four types.
  EXPECT_EQ(catalogue.resolve(self), json_value);
  EXPECT_EQ(catalogue.size(), 4u);
}

// A record the program reads back: its description must agree with its writer on the keys and their
// order, and with its reader on which keys may be left out.
struct ReadableRecord {
  const char* name;
  Define define;
  std::string written;  // with every key
  // Tells whether the record's reader accepts the given JSON text.
  std::function<bool(const std::string&)> reads;
};

template <class T, class ReadFn>
std::function<bool(const std::string&)> reads_with(ReadFn read) {
  // Wraps a reader so that a test only learns whether parse_json succeeded.
  return [read](const std::string& text) { return parse_json<T>(text, read).ok(); };
}

std::vector<ReadableRecord> readable_records() {
  // The sample values set every field, so the written JSON contains every key.
  ControlTarget target{ControlTargetKind::Clip, 7, 9, "C", ControlTargetStatus::Linked};
  Control control{"id", "n", "effect:///video/Blow", {target}, 3, {"Opacity"}};
  ParameterViewDto view{"%", 0.5, 2.0, "px", "slider"};
  ParameterMetadata metadata{"p",  "P", ParameterType::Choice, boost::json::value(1), 0.0, 1.0, std::vector<std::string>{"a"},
                             2, std::vector<std::string>{"#fff"}, view};
  AppConfig config;
  config.recent_projects = {"Default"};
  return {
      {"Control", control_type_definition, control_to_json(control), reads_with<Control>(read_control)},
      {"ControlTarget", control_target_type_definition, record_to_json(target, write_control_target),
       reads_with<ControlTarget>(read_control_target)},
      {"AppConfig", app_config_type_definition, *app_config_to_pretty_json(config),
       reads_with<AppConfig>(read_app_config)},
      {"ParameterMetadata", parameter_metadata_type_definition, record_to_json(metadata, write_parameter_metadata),
       reads_with<ParameterMetadata>(read_parameter_metadata)},
      {"ParameterViewDto", parameter_view_dto_type_definition, record_to_json(view, write_parameter_view),
       reads_with<ParameterViewDto>(read_parameter_view)},
  };
}

// For each readable record, the written keys must equal the described fields in order. Dropping
// one key must still read exactly when the field is optional or nullable. An array of the first L
// values must read exactly when every field from L on is optional. For ControlTarget (optional
// name and status), arrays of 3, 4 and 5 values read. An array of 2 does not, since the nullable
// effect_instance_id has no default.
TEST(TypeDescriptions, KeysMayBeLeftOutExactlyWhereTheReaderHasADefault) {
  for (const ReadableRecord& rec : readable_records()) {
    SCOPED_TRACE(rec.name);
    TypeCatalogue catalogue;
    const NamedTypeDescription& d = describe(rec.define, catalogue);
    // The parsed object keeps the written key order, so iterating it gives the writer's order.
    const boost::json::object written = boost::json::parse(rec.written).as_object();
    // The full text must read first, or the removals below would prove nothing.
    ASSERT_TRUE(rec.reads(rec.written));

    std::vector<std::string> written_keys;
    boost::json::array values;
    for (const auto& [key, value] : written) {
      written_keys.emplace_back(key);
      values.push_back(value);
    }
    ASSERT_EQ(field_names(d), written_keys);

    const auto& fields = d.record()->fields;
    for (const RecordField& f : fields) {
      // Each key is erased from a fresh copy, so exactly one key is missing at a time.
      boost::json::object without = written;
      without.erase(f.name);
      // A nullable field reads as null when its key is absent from an object, default or not.
      const bool may_be_absent = f.optional || f.type->as<NullableType>() != nullptr;
      EXPECT_EQ(rec.reads(boost::json::serialize(without)), may_be_absent) << f.name;
    }
    // The array form tells defaults from nullables: only defaulted trailing values may be cut off.
    for (std::size_t length = 0; length <= fields.size(); ++length) {
      bool rest_defaulted = true;
      // When length equals the field count, no field is cut, so the full array must read.
      for (std::size_t i = length; i < fields.size(); ++i) rest_defaulted = rest_defaulted && fields[i].optional;
      boost::json::array prefix(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(rec.reads(boost::json::serialize(prefix)), rest_defaulted) << "array of " << length;
    }
  }
}

// The expected field order and optional keys of every record. AppConfig may omit every key, while
// ParameterMetadata marks none optional, though most of its fields are nullable.
TEST(TypeDescriptions, OptionalKeysAndFieldOrderOfEveryRecord) {
  struct Case {
    Define define;
    std::vector<std::string> fields;
    std::set<std::string> optional;
  } cases[] = {
      {app_config_type_definition,
       {"resolume_url", "active_project", "version", "recent_projects"},
       {"resolume_url", "active_project", "version", "recent_projects"}},
      {control_type_definition,
       {"id", "name", "effect_uri", "targets", "order", "hidden_parameters"},
       {"hidden_parameters"}},
      {control_target_type_definition,
       {"kind", "resolume_id", "effect_instance_id", "name", "status"},
       {"name", "status"}},
      {parameter_metadata_type_definition,
       {"name", "display_name", "param_type", "value", "min", "max", "options", "index", "palette", "view"},
       {}},
      {parameter_view_dto_type_definition, {"suffix", "step", "multiplier", "display_units", "control_type"}, {}},
      {composition_tree_group_type_definition, {"id", "name", "layers"}, {}},
      {composition_tree_layer_type_definition, {"id", "name", "clips"}, {}},
      {composition_tree_clip_type_definition,
       {"id", "name", "index", "connected", "thumbnail_path", "thumbnail_last_update"},
       {}},
  };
  for (const Case& c : cases) {
    TypeCatalogue catalogue;
    const NamedTypeDescription& d = describe(c.define, catalogue);
    EXPECT_EQ(field_names(d), c.fields) << d.name;
    EXPECT_EQ(optional_field_names(d), c.optional) << d.name;
  }

  // The tree records are only written; their descriptions follow the writers' key order.
  CompositionTreeClip clip{1, "c", 1, "Connected", "/t", "5"};
  CompositionTreeLayer layer{2, "l", {clip}};
  CompositionTreeGroup group{3, "g", {layer}};
  // One catalogue serves all three, so the names below show each type registered once, in the
  // order first met: clip, then layer, then group.
  TypeCatalogue catalogue;
  const std::pair<Define, std::string> trees[] = {
      {composition_tree_clip_type_definition, record_to_json(clip, write_composition_tree_clip)},
      {composition_tree_layer_type_definition, record_to_json(layer, write_composition_tree_layer)},
      {composition_tree_group_type_definition, record_to_json(group, write_composition_tree_group)},
  };
  for (const auto& [define, written] : trees) {
    const boost::json::value parsed = boost::json::parse(written);
    std::vector<std::string> keys;
    // Collects the keys in the order the writer emitted them.
    for (const auto& entry : parsed.as_object()) keys.emplace_back(entry.key());
    EXPECT_EQ(field_names(describe(define, catalogue)), keys);
  }
  EXPECT_EQ(names_of(catalogue),
            (std::vector<std::string>{"CompositionTreeClip", "CompositionTreeLayer", "CompositionTreeGroup"}));
}

// Two types named Thing from modules a and b get separate identities and entries. doc is set to
// the module, so resolve shows which entry each reference reaches. Registering a's Thing again
// returns the same reference without growing the catalogue.
TEST(TypeCatalogue, TypesOfOneNameFromTwoModulesAreKeptApart) {
  TypeCatalogue catalogue;
  auto define = [&](std::string_view module) {
    return catalogue.register_type(type_identity(module, "Thing"), [module](TypeCatalogue&) {
      return named_record(module, "Thing", std::string(module), {});
    });
  };
  const TypeDescription a = define("a");
  const TypeDescription b = define("b");
  EXPECT_NE(a, b);
  EXPECT_EQ(catalogue.size(), 2u);
  EXPECT_EQ(catalogue.resolve(a)->doc, "a");
  EXPECT_EQ(catalogue.resolve(b)->doc, "b");
  EXPECT_EQ(define("a"), a);
  EXPECT_EQ(catalogue.size(), 2u);
}

}  // namespace
}  // namespace ovrel
