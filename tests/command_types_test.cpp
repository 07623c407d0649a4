/*
 * Checks the command descriptions built by collect_command_types: their order against a fixed
 * list, chosen argument and result shapes, doc comments, and a golden JSON dump. dump, dump_type
 * and dump_fields walk a description recursively and write it with json::Writer. Named types are
 * written once under "types", and every other place names them only by reference. The golden test
 * compares the dump with a file in OVREL_TEST_DATA_DIR, and rewrites that file first when
 * OVREL_UPDATE_GOLDEN is set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/command_types.h"
#include "json/writer.h"

namespace ovrel {
namespace {

// The command interface's order, as the pages know it.
const std::vector<std::string> kCommandOrder = {
    "connect", "disconnect", "get_connection_status", "get_broadcast_state", "check_connection",
    "get_last_unsupported_version", "refresh_composition", "remove_all_ovrel_effects", "get_composition_tree",
    "get_available_effects", "create_control", "delete_control", "rename_target", "reset_control",
    "reorder_control", "get_controls", "add_target_to_control", "remove_target_from_control", "get_config",
    "save_config", "list_projects", "create_project", "delete_project", "rename_project", "duplicate_project",
    "get_active_project", "switch_project", "save_as_project", "list_adopt_candidates", "adopt_control",
    "release_control", "send_feedback", "open_settings_window",
};

const char* primitive_name(PrimitiveType p) {
  switch (p) {
    case PrimitiveType::I8: return "i8";
    case PrimitiveType::I16: return "i16";
    case PrimitiveType::I32: return "i32";
    case PrimitiveType::I64: return "i64";
    case PrimitiveType::I128: return "i128";
    case PrimitiveType::ISize: return "isize";
    case PrimitiveType::U8: return "u8";
    case PrimitiveType::U16: return "u16";
    case PrimitiveType::U32: return "u32";
    case PrimitiveType::U64: return "u64";
    case PrimitiveType::U128: return "u128";
    case PrimitiveType::USize: return "usize";
    case PrimitiveType::F32: return "f32";
    case PrimitiveType::F64: return "f64";
    case PrimitiveType::Bool: return "bool";
    case PrimitiveType::Char: return "char";
    case PrimitiveType::String: return "string";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}

// Declared ahead because dump_fields and dump_type call each other.
void dump_type(json::Writer& w, const TypeDescription& t);

// Writes each field as one object with a fixed key order. The field's type is reached through a
// pointer and written recursively.
void dump_fields(json::Writer& w, const std::vector<RecordField>& fields) {
  w.begin_array();
  for (const RecordField& f : fields) {
    w.begin_object();
    w.key("name");
    w.string(f.name);
    w.key("doc");
    w.string(f.doc);
    w.key("optional");
    w.boolean(f.optional);
    w.key("flatten");
    w.boolean(f.flatten);
    w.key("type");
    dump_type(w, *f.type);
    w.end_object();
  }
  w.end_array();
}

// Nested kinds recurse, so a nullable list of usize is written as {"nullable":{"list":"usize"}}.
// Any kind not matched here becomes the string "other".
void dump_type(json::Writer& w, const TypeDescription& t) {
  if (const auto* p = t.as<PrimitiveType>()) {
    w.string(primitive_name(*p));
  } else if (const auto* l = t.as<ListType>()) {
    w.begin_object();
    w.key("list");
    dump_type(w, *l->element);
    w.end_object();
  } else if (const auto* m = t.as<MapType>()) {
    w.begin_object();
    w.key("map");
    w.begin_array();
    dump_type(w, *m->key);
    dump_type(w, *m->value);
    w.end_array();
    w.end_object();
  } else if (const auto* n = t.as<NullableType>()) {
    w.begin_object();
    w.key("nullable");
    dump_type(w, *n->inner);
    w.end_object();
  } else if (const auto* tuple = t.as<TupleType>()) {
    w.begin_object();
    w.key("tuple");
    w.begin_array();
    for (const TypeDescription& e : tuple->elements) dump_type(w, e);
    w.end_array();
    w.end_object();
  } else if (const auto* r = t.as<TypeReference>()) {
    w.begin_object();
    w.key("ref");
    w.string(r->identity.name);
    w.end_object();
  } else {
    w.string("other");
  }
}

// The whole description as pretty JSON, so a change of any part shows in a diff.
std::string dump(const std::vector<CommandDescription>& commands, const TypeCatalogue& types) {
  // Pretty style puts one value per line, so a change shows as a small line diff against the
  // golden file.
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("commands");
  w.begin_array();
  for (const CommandDescription& c : commands) {
    w.begin_object();
    w.key("name");
    w.string(c.name);
    w.key("doc");
    w.string(c.doc);
    w.key("args");
    w.begin_array();
    for (const CommandArgDescription& a : c.args) {
      w.begin_object();
      w.key("name");
      w.string(a.name);
      w.key("type");
      dump_type(w, a.type);
      w.end_object();
    }
    w.end_array();
    w.key("result");
    w.begin_object();
    w.key("form");
    switch (c.result.form) {
      case CommandResultDescription::Form::SuccessOrError: w.string("success_or_error"); break;
      case CommandResultDescription::Form::Plain: w.string("plain"); break;
      case CommandResultDescription::Form::None: w.string("none"); break;
    }
    // The success and error keys appear only when the description has them.
    if (c.result.success) {
      w.key("success");
      dump_type(w, *c.result.success);
    }
    if (c.result.error) {
      w.key("error");
      dump_type(w, *c.result.error);
    }
    w.end_object();
    w.key("async");
    w.boolean(c.async);
    w.end_object();
  }
  w.end_array();
  w.key("types");
  w.begin_array();
  // Types are written in the catalogue's order, so a change of that order also changes the dump.
  for (const NamedTypeDescription* d : types.types()) {
    w.begin_object();
    w.key("name");
    w.string(d->name);
    w.key("doc");
    w.string(d->doc);
    w.key("defined_in");
    w.string(d->site.file);
    // A record lists its fields and an enum lists its variants; any other named type gets only
    // name, doc and defined_in.
    if (const RecordType* r = d->record()) {
      w.key("fields");
      dump_fields(w, r->fields);
    } else if (const EnumType* e = d->enumeration()) {
      w.key("variants");
      w.begin_array();
      for (const EnumVariant& v : e->variants) {
        w.begin_object();
        w.key("name");
        w.string(v.name);
        w.key("doc");
        w.string(v.doc);
        w.key("fields");
        w.begin_array();
        for (const TypeDescription& f : v.unnamed_fields) dump_type(w, f);
        w.end_array();
        w.end_object();
      }
      w.end_array();
      w.key("untagged");
      w.boolean(e->representation.kind == EnumRepresentation::Kind::Untagged);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  // The trailing newline makes the dump match a golden file that ends with a newline.
  return w.take() + "\n";
}

// Throws when the name is absent, so the calling test fails rather than reading a missing entry.
const CommandDescription& find(const std::vector<CommandDescription>& commands, std::string_view name) {
  for (const CommandDescription& c : commands) {
    if (c.name == name) return c;
  }
  throw std::runtime_error("no command " + std::string(name));
}

TEST(CommandTypes, DescribesEveryCommandInTableOrder) {
  TypeCatalogue catalogue;
  const std::vector<CommandDescription> commands = collect_command_types(catalogue);
  std::vector<std::string> names;
  for (const CommandDescription& c : commands) names.push_back(c.name);
  EXPECT_EQ(names, kCommandOrder);

  const CommandDescription& create = find(commands, "create_control");
  // create_control takes three arguments; only the second and third are checked by name, plus the
  // third's type.
  ASSERT_EQ(create.args.size(), 3u);
  EXPECT_EQ(create.args[1].name, "effect_uri");
  EXPECT_EQ(create.args[2].name, "insert_index");
  EXPECT_EQ(create.args[2].type,
            TypeDescription::nullable(TypeDescription::primitive(PrimitiveType::USize)));
  const CommandDescription& connect = find(commands, "connect");
  ASSERT_EQ(connect.args.size(), 1u);
  EXPECT_EQ(connect.args[0].type, TypeDescription::text());

  std::vector<std::string> synchronous;
  // Every command is checked. A synchronous one must have no result form, and an async one must
  // report success or a text error.
  for (const CommandDescription& c : commands) {
    if (!c.async) {
      synchronous.push_back(c.name);
      EXPECT_EQ(c.result.form, CommandResultDescription::Form::None);
    } else {
      EXPECT_EQ(c.result.form, CommandResultDescription::Form::SuccessOrError) << c.name;
      EXPECT_EQ(c.result.error, TypeDescription::text()) << c.name;
    }
  }
  // open_settings_window is expected to be the only synchronous command.
  EXPECT_EQ(synchronous, std::vector<std::string>{"open_settings_window"});
  EXPECT_EQ(find(commands, "delete_control").result.success, TypeDescription::nothing());
}

TEST(CommandTypes, NamedTypesAreDescribedOnce) {
  TypeCatalogue catalogue;
  (void)collect_command_types(catalogue);
  // Each named type must appear exactly once in the catalogue, however many commands refer to it.
  for (const std::string name : {"BroadcastUiState", "ConnectionStatus", "ControlTargetKind", "Control"}) {
    int seen = 0;
    for (const NamedTypeDescription* d : catalogue.types()) seen += d->name == name;
    EXPECT_EQ(seen, 1) << name;
  }
  // Every reference in the catalogue points at a described type.
  for (const NamedTypeDescription* d : catalogue.types()) {
    if (const RecordType* r = d->record()) {
      for (const RecordField& f : r->fields) {
        // Only fields whose type is itself a reference are checked; references nested inside
        // lists, maps or nullables are not.
        if (f.type->as<TypeReference>()) {
          EXPECT_NE(catalogue.resolve(*f.type), nullptr) << d->name << "." << f.name;
        }
      }
    }
  }
}

TEST(CommandTypes, DocComments) {
  TypeCatalogue catalogue;
  const std::vector<CommandDescription> commands = collect_command_types(catalogue);
  const std::vector<std::pair<std::string, std::string>> documented = {
      {"check_connection", " Pre-flight check: verify Resolume REST API is reachable.\n Returns product info on success."},
      {"get_last_unsupported_version",
       " Return the payload recorded by the last auto-connect that detected an\n"
       " unsupported Resolume version, or `None` if no such detection is pending.\n"
       " Frontend windows query this on mount so the toast survives the race where\n"
       " the event fires before the listener registers."},
      {"rename_target",
       " Rename a Control and re-stamp the Ovrel marker on every Resolume effect\n"
       " that belongs to it. The frontend drives its optimistic UI update from the\n"
       " user-entered name, so the command returns `()` and the authoritative\n"
       " Control snapshot reaches the frontend later via the broadcast-driven\n"
       " `ovrel:controls-synced` event."},
      {"get_config", " Return the current application config."},
      {"save_config", " Save updated config. Updates the in-memory state and persists to disk."},
      {"save_as_project", " Save current state as a new project and switch to it (File \xE2\x86\x92 Save As)."},
  };
  // A command missing from the table keeps an empty expected doc, so it must have no doc comment
  // at all.
  for (const CommandDescription& c : commands) {
    std::string expected;
    for (const auto& [name, doc] : documented) {
      if (name == c.name) expected = doc;
    }
    EXPECT_EQ(c.doc, expected) << c.name;
  }
}

TEST(CommandTypes, MatchTheGoldenDump) {
  TypeCatalogue catalogue;
  const std::vector<CommandDescription> commands = collect_command_types(catalogue);
  const std::string actual = dump(commands, catalogue);
  const std::string path = std::string(OVREL_TEST_DATA_DIR) + "/command_types.json";
  // With the variable set, the file is rewritten before it is read, so the comparison passes and
  // the change shows up as a diff of the file.
  if (std::getenv("OVREL_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
  }
  // If the file is missing, expected stays empty and the comparison fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "regenerate with OVREL_UPDATE_GOLDEN=1 and review the diff";
}

}  // namespace
}  // namespace ovrel
