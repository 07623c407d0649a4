/*
 * Declares plain structs for Resolume's display hints and for its range, choice, boolean and
 * string parameters, with reader functions that fill them from a json::Reader. Every member is a
 * std::optional, so a key that is not read stays empty. The defaulted operator== compares all
 * members, the nested view included.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace ovrel {

// Resolume's display hints for one parameter.
struct ParameterView {
  std::optional<std::string> suffix;
  std::optional<double> step;
  std::optional<double> multiplier;
  std::optional<std::string> display_units;
  std::optional<std::string> control_type;

  bool operator==(const ParameterView&) const = default;
};

// A numeric parameter: min, max, in, out and value are all doubles.
struct RangeParameter {
  std::optional<std::int64_t> id;
  std::optional<std::string> valuetype;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> in;
  std::optional<double> out;
  std::optional<double> value;
  std::optional<ParameterView> view;

  bool operator==(const RangeParameter&) const = default;
};

// value is text, index a 32-bit integer and options a list of texts; nothing in these structs ties
// index to a position in options.
struct ChoiceParameter {
  std::optional<std::int64_t> id;
  std::optional<std::string> valuetype;
  std::optional<std::string> value;
  std::optional<std::int32_t> index;
  std::optional<std::vector<std::string>> options;
  std::optional<ParameterView> view;

  bool operator==(const ChoiceParameter&) const = default;
};

struct BooleanParameter {
  std::optional<std::int64_t> id;
  std::optional<std::string> valuetype;
  std::optional<bool> value;
  std::optional<ParameterView> view;

  bool operator==(const BooleanParameter&) const = default;
};

struct StringParameter {
  std::optional<std::int64_t> id;
  std::optional<std::string> valuetype;
  std::optional<std::string> value;
  std::optional<ParameterView> view;

  bool operator==(const StringParameter&) const = default;
};

// Each reads an optional parameter in place (null leaves it absent) as part of a larger read; false with
// the reader's error set on failure.
bool read_parameter_view(json::Reader& r, std::optional<ParameterView>& out);
// Each reader handles one kind and the caller picks which to call; none of them looks at valuetype
// to choose.
bool read_range_parameter(json::Reader& r, std::optional<RangeParameter>& out);
bool read_choice_parameter(json::Reader& r, std::optional<ChoiceParameter>& out);
bool read_boolean_parameter(json::Reader& r, std::optional<BooleanParameter>& out);
bool read_string_parameter(json::Reader& r, std::optional<StringParameter>& out);

}  // namespace ovrel
