#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/app_error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace ovrel {

enum class ParameterType { Range, Boolean, Choice, Color, String, Integer, Event, Trigger, State };

std::string_view to_json_name(ParameterType type);

struct ParameterViewDto {
  std::optional<std::string> suffix;
  std::optional<double> step;
  std::optional<double> multiplier;
  std::optional<std::string> display_units;
  std::optional<std::string> control_type;

  friend bool operator==(const ParameterViewDto&, const ParameterViewDto&) = default;
};

struct ParameterMetadata {
  std::string name;
  std::string display_name;
  ParameterType param_type = ParameterType::Range;
  // Any JSON value; null and absent are the same.
  boost::json::value value;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::vector<std::string>> options;
  std::optional<std::int32_t> index;
  std::optional<std::vector<std::string>> palette;
  std::optional<ParameterViewDto> view;

  friend bool operator==(const ParameterMetadata&, const ParameterMetadata&) = default;
};

// Parameter templates per effect URI. Key order is not part of the data; a sorted map keeps written files
// stable from one save to the next.
using ParameterTemplates = std::map<std::string, std::vector<ParameterMetadata>>;

bool read_parameter_view(json::Reader& r, ParameterViewDto& out);
bool read_parameter_metadata(json::Reader& r, ParameterMetadata& out);
// A key given twice replaces the earlier list.
bool read_parameter_templates(json::Reader& r, ParameterTemplates& out);

Result<ParameterMetadata> parse_parameter_metadata_json(std::string_view text);

void write_parameter_view(json::Writer& w, const ParameterViewDto& view);
void write_parameter_metadata(json::Writer& w, const ParameterMetadata& metadata);
void write_parameter_metadata_list(json::Writer& w, const std::vector<ParameterMetadata>& list);
void write_parameter_templates(json::Writer& w, const ParameterTemplates& templates);

}  // namespace ovrel
