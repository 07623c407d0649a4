/*
 * Reads and writes the metadata of effect parameters as JSON, along with the templates that map a
 * key to a list of such metadata. The readers reset their output, then let json::read_record call
 * a lambda with each field's index in the shape table. Nullable fields go through read_nullable,
 * and the view is a nested record with its own shape. The writers mirror the readers, emitting
 * every key in table order with null for an absent value.
 */
#include "models/parameter_metadata.h"

#include <array>

#include "json/record.h"
#include "models/parse.h"

namespace ovrel {

namespace {

using json::Field;
using json::Presence;

// Positions are cast straight to ParameterType, so the order must match that enum's declaration.
constexpr std::array<std::string_view, 9> kTypeNames = {"range",   "boolean", "choice",  "color", "string",
                                                        "integer", "event",   "trigger", "state"};

constexpr Field kViewFields[] = {
    {"suffix", Presence::Nullable},        {"step", Presence::Nullable},         {"multiplier", Presence::Nullable},
    {"display_units", Presence::Nullable}, {"control_type", Presence::Nullable},
};
constexpr json::RecordShape kViewShape{"struct ParameterViewDto", "struct ParameterViewDto with 5 elements",
                                       kViewFields};

// Every field but the first three may be null; the case numbers in read_parameter_metadata follow
// this order, with 9 being view.
constexpr Field kMetadataFields[] = {
    {"name", Presence::Required},    {"display_name", Presence::Required}, {"param_type", Presence::Required},
    {"value", Presence::Nullable},   {"min", Presence::Nullable},          {"max", Presence::Nullable},
    {"options", Presence::Nullable}, {"index", Presence::Nullable},        {"palette", Presence::Nullable},
    {"view", Presence::Nullable},
};
constexpr json::RecordShape kMetadataShape{"struct ParameterMetadata", "struct ParameterMetadata with 10 elements",
                                           kMetadataFields};

// Reads one value that may be null: null resets out, and anything else is read into a fresh T that
// is moved in only when read succeeds, so a failed read leaves out as it was.
template <class T, class ReadFn>
bool read_nullable(json::Reader& r, std::optional<T>& out, ReadFn&& read) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  // consume_null returning false can also mean the reader has already failed rather than that the
  // value is not null; this check keeps read from running in that case.
  if (r.failed()) return false;
  T value{};
  if (!read(value)) return false;
  out = std::move(value);
  return true;
}

// Appends to out without clearing it; read_nullable hands it a fresh vector.
bool read_string_list(json::Reader& r, std::vector<std::string>& out) {
  return json::read_array(r, [&] { return r.read_string(out.emplace_back()); });
}

// An absent list is written as null and an empty one as [], so the two stay distinct in the
// output.
void write_optional_list(json::Writer& w, const std::optional<std::vector<std::string>>& v) {
  if (!v) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& s : *v) w.string(s);
  w.end_array();
}

}  // namespace

std::string_view to_json_name(ParameterType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

bool read_parameter_view(json::Reader& r, ParameterViewDto& out) {
  out = ParameterViewDto{};
  return json::read_record(r, kViewShape, [&](std::size_t field) {
    switch (field) {
      case 0: return read_nullable(r, out.suffix, [&](std::string& v) { return r.read_string(v); });
      case 1: return read_nullable(r, out.step, [&](double& v) { return r.read_f64(v); });
      case 2: return read_nullable(r, out.multiplier, [&](double& v) { return r.read_f64(v); });
      case 3: return read_nullable(r, out.display_units, [&](std::string& v) { return r.read_string(v); });
      default: return read_nullable(r, out.control_type, [&](std::string& v) { return r.read_string(v); });
    }
  });
}

bool read_parameter_metadata(json::Reader& r, ParameterMetadata& out) {
  out = ParameterMetadata{};
  return json::read_record(r, kMetadataShape, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(out.name);
      case 1: return r.read_string(out.display_name);
      case 2: {
        std::size_t index = 0;
        if (!json::read_enum(r, kTypeNames, index)) return false;
        out.param_type = static_cast<ParameterType>(index);
        return true;
      }
      case 3: return r.read_value(out.value);
      case 4: return read_nullable(r, out.min, [&](double& v) { return r.read_f64(v); });
      case 5: return read_nullable(r, out.max, [&](double& v) { return r.read_f64(v); });
      case 6: return read_nullable(r, out.options, [&](std::vector<std::string>& v) { return read_string_list(r, v); });
      case 7: return read_nullable(r, out.index, [&](std::int32_t& v) { return r.read_i32(v); });
      case 8: return read_nullable(r, out.palette, [&](std::vector<std::string>& v) { return read_string_list(r, v); });
      default: return read_nullable(r, out.view, [&](ParameterViewDto& v) { return read_parameter_view(r, v); });
    }
  });
}

bool read_parameter_templates(json::Reader& r, ParameterTemplates& out) {
  out.clear();
  // insert_or_assign means a key that appears twice keeps the list that was read last.
  return json::read_map(r, [&](const std::string& key) {
    std::vector<ParameterMetadata> list;
    // Each element is appended first and then read in place by read_parameter_metadata.
    if (!json::read_array(r, [&] { return read_parameter_metadata(r, list.emplace_back()); })) return false;
    out.insert_or_assign(key, std::move(list));
    return true;
  });
}

Result<ParameterMetadata> parse_parameter_metadata_json(std::string_view text) {
  return parse_json<ParameterMetadata>(text, read_parameter_metadata);
}

void write_parameter_view(json::Writer& w, const ParameterViewDto& view) {
  w.begin_object();
  w.key("suffix");
  w.nullable(view.suffix);
  w.key("step");
  w.nullable(view.step);
  w.key("multiplier");
  w.nullable(view.multiplier);
  w.key("display_units");
  w.nullable(view.display_units);
  w.key("control_type");
  w.nullable(view.control_type);
  w.end_object();
}

void write_parameter_metadata(json::Writer& w, const ParameterMetadata& m) {
  w.begin_object();
  w.key("name");
  w.string(m.name);
  w.key("display_name");
  w.string(m.display_name);
  w.key("param_type");
  w.string(to_json_name(m.param_type));
  w.key("value");
  w.value(m.value);
  w.key("min");
  w.nullable(m.min);
  w.key("max");
  w.nullable(m.max);
  w.key("options");
  write_optional_list(w, m.options);
  w.key("index");
  w.nullable(m.index);
  w.key("palette");
  write_optional_list(w, m.palette);
  w.key("view");
  // view is written as a nested object when present and as null otherwise, matching the nullable
  // read of field 9.
  if (m.view) write_parameter_view(w, *m.view);
  else w.null();
  w.end_object();
}

void write_parameter_metadata_list(json::Writer& w, const std::vector<ParameterMetadata>& list) {
  w.begin_array();
  for (const auto& m : list) write_parameter_metadata(w, m);
  w.end_array();
}

// Writes one key per template entry, in the container's iteration order, each with its metadata
// array as the value.
void write_parameter_templates(json::Writer& w, const ParameterTemplates& templates) {
  w.begin_object();
  for (const auto& [uri, list] : templates) {
    w.key(uri);
    write_parameter_metadata_list(w, list);
  }
  w.end_object();
}

}  // namespace ovrel
