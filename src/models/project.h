#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "models/control.h"
#include "models/parameter_metadata.h"

namespace ovrel {

// The content of one project file.
struct Project {
  std::string name;
  std::vector<Control> controls;
  std::uint32_t version = 1;
  ParameterTemplates parameter_templates;

  friend bool operator==(const Project&, const Project&) = default;
};

inline constexpr std::string_view kDefaultResolumeUrl = "ws://127.0.0.1:8080/api/v1";
inline constexpr std::string_view kDefaultProjectName = "Default";

// The content of config.json.
struct AppConfig {
  std::string resolume_url{kDefaultResolumeUrl};
  std::string active_project{kDefaultProjectName};
  std::uint32_t version = 1;
  std::vector<std::string> recent_projects;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// One entry of the project listing.
struct ProjectInfo {
  std::string name;
  bool is_active = false;

  friend bool operator==(const ProjectInfo&, const ProjectInfo&) = default;
};

bool read_project(json::Reader& r, Project& out);
bool read_app_config(json::Reader& r, AppConfig& out);

// Reads a project document: an object or an array of its four values, "effects" accepted for
// "controls", nothing but white space after it.
Result<Project> parse_project_json(std::string_view text);
Result<AppConfig> parse_app_config_json(std::string_view text);

void write_project(json::Writer& w, const Project& project);
void write_app_config(json::Writer& w, const AppConfig& config);
void write_project_info(json::Writer& w, const ProjectInfo& info);

// The pretty form of the files: two-space indent, no line break after the closing brace.
Result<std::string> project_to_pretty_json(const Project& project);
Result<std::string> app_config_to_pretty_json(const AppConfig& config);
std::string project_infos_to_json(const std::vector<ProjectInfo>& infos);

}  // namespace ovrel
