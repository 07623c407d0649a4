/*
 * Reads Resolume's parameter objects from JSON into the optional-field structs declared in
 * resolume_parameter.h. Each parameter kind has a field table and a RecordShape that is handed to
 * json::read_record. It also has a record reader whose callback switches on the field's position
 * in that table and stores the value with a resolume_fields reader. The public read_*_parameter
 * functions wrap those record readers in f::read_optional. The range, choice, boolean and string
 * readers call read_parameter_view for their nested view object.
 */
#include "models/resolume_parameter.h"

#include "json/record.h"
#include "models/resolume_fields.h"

namespace ovrel {

namespace {

using json::Field;
using json::Reader;
using json::RecordShape;
using resolume_fields::kOptional;
namespace f = resolume_fields;

// Field order is the contract with read_view_record: its case numbers are positions in this array,
// so inserting or reordering a key means renumbering that switch.
constexpr Field kViewFields[] = {
    {"suffix", kOptional}, {"step", kOptional}, {"multiplier", kOptional}, {"display_units", kOptional},
    {"control_type", kOptional},
};
// The element count written in the second text, 5, equals the length of kViewFields; keep the two
// in step when a field is added or removed.
constexpr RecordShape kViewShape{"struct ParameterView", "struct ParameterView with 5 elements", kViewFields};

constexpr Field kRangeFields[] = {
    {"id", kOptional}, {"valuetype", kOptional}, {"min", kOptional}, {"max", kOptional},
    {"in", kOptional}, {"out", kOptional},       {"value", kOptional}, {"view", kOptional},
};
constexpr RecordShape kRangeShape{"struct RangeParameter", "struct RangeParameter with 8 elements", kRangeFields};

constexpr Field kChoiceFields[] = {
    {"id", kOptional},    {"valuetype", kOptional}, {"value", kOptional},
    {"index", kOptional}, {"options", kOptional},   {"view", kOptional},
};
constexpr RecordShape kChoiceShape{"struct ChoiceParameter", "struct ChoiceParameter with 6 elements", kChoiceFields};

constexpr Field kBooleanFields[] = {
    {"id", kOptional}, {"valuetype", kOptional}, {"value", kOptional}, {"view", kOptional},
};
constexpr RecordShape kBooleanShape{"struct BooleanParameter", "struct BooleanParameter with 4 elements",
                                    kBooleanFields};

constexpr Field kStringFields[] = {
    {"id", kOptional}, {"valuetype", kOptional}, {"value", kOptional}, {"view", kOptional},
};
constexpr RecordShape kStringShape{"struct StringParameter", "struct StringParameter with 4 elements", kStringFields};

bool read_view_record(Reader& r, ParameterView& v) {
  // The last field is taken by the default branch, so index 4 reads control_type; every earlier
  // position has its own case.
  return json::read_record(r, kViewShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_text(r, v.suffix);
      case 1: return f::read_f64(r, v.step);
      case 2: return f::read_f64(r, v.multiplier);
      case 3: return f::read_text(r, v.display_units);
      default: return f::read_text(r, v.control_type);
    }
  });
}

bool read_range_record(Reader& r, RangeParameter& p) {
  return json::read_record(r, kRangeShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, p.id);
      case 1: return f::read_text(r, p.valuetype);
      case 2: return f::read_f64(r, p.min);
      case 3: return f::read_f64(r, p.max);
      case 4: return f::read_f64(r, p.in);
      case 5: return f::read_f64(r, p.out);
      case 6: return f::read_f64(r, p.value);
      // Position 7, the nested view, goes through read_parameter_view, the same path every other
      // kind uses for its view, which fills p.view in place.
      default: return read_parameter_view(r, p.view);
    }
  });
}

bool read_choice_record(Reader& r, ChoiceParameter& p) {
  return json::read_record(r, kChoiceShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, p.id);
      case 1: return f::read_text(r, p.valuetype);
      case 2: return f::read_text(r, p.value);
      // index is read as a 32-bit integer while id uses 64 bits, matching the member types in the
      // header.
      case 3: return f::read_i32(r, p.index);
      case 4: return f::read_texts(r, p.options);
      default: return read_parameter_view(r, p.view);
    }
  });
}

bool read_boolean_record(Reader& r, BooleanParameter& p) {
  return json::read_record(r, kBooleanShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, p.id);
      case 1: return f::read_text(r, p.valuetype);
      // Here value is a boolean, while in the string kind the same key is text and in the range
      // kind a double.
      case 2: return f::read_bool(r, p.value);
      default: return read_parameter_view(r, p.view);
    }
  });
}

bool read_string_record(Reader& r, StringParameter& p) {
  return json::read_record(r, kStringShape, [&](std::size_t i) {
    switch (i) {
      case 0: return f::read_i64(r, p.id);
      case 1: return f::read_text(r, p.valuetype);
      case 2: return f::read_text(r, p.value);
      default: return read_parameter_view(r, p.view);
    }
  });
}

}  // namespace

// Each public reader only passes its record reader and the destination to f::read_optional.
bool read_parameter_view(Reader& r, std::optional<ParameterView>& out) {
  return f::read_optional(r, out, read_view_record);
}

bool read_range_parameter(Reader& r, std::optional<RangeParameter>& out) {
  return f::read_optional(r, out, read_range_record);
}

bool read_choice_parameter(Reader& r, std::optional<ChoiceParameter>& out) {
  return f::read_optional(r, out, read_choice_record);
}

bool read_boolean_parameter(Reader& r, std::optional<BooleanParameter>& out) {
  return f::read_optional(r, out, read_boolean_record);
}

bool read_string_parameter(Reader& r, std::optional<StringParameter>& out) {
  return f::read_optional(r, out, read_string_record);
}

}  // namespace ovrel
