/*
 * Reads and writes the project file and config.json records with the shared record reader and JSON
 * writer. Each reader resets its output. json::read_record then calls back with the index, in the
 * shape's Field table, of each field it meets, and the switch stores that field. The parse_
 * functions wrap a reader so the text must be one whole document. The writers emit keys in table
 * order, and the to_json functions run a writer and return its text.
 */
#include "models/project.h"

#include "json/record.h"
#include "models/parse.h"

namespace ovrel {

namespace {

using json::Field;
using json::Presence;

// Entry order is the index that the callback in read_project switches on, so the table and the
// switch must change together.
constexpr Field kProjectFields[] = {
    {"name", Presence::Required},
    {"controls", Presence::Required, "effects"},
    {"version", Presence::Defaulted},
    {"parameter_templates", Presence::Defaulted},
};
constexpr json::RecordShape kProjectShape{"struct Project", "struct Project with 4 elements", kProjectFields};

constexpr Field kConfigFields[] = {
    {"resolume_url", Presence::Defaulted},
    {"active_project", Presence::Defaulted},
    {"version", Presence::Defaulted},
    {"recent_projects", Presence::Defaulted},
};
constexpr json::RecordShape kConfigShape{"struct AppConfig", "struct AppConfig with 4 elements", kConfigFields};

}  // namespace

bool read_project(json::Reader& r, Project& out) {
  // Reset first so that a Defaulted field missing from the document keeps its struct default, such
  // as version 1, and nothing from an earlier value of out survives the read.
  out = Project{};
  return json::read_record(r, kProjectShape, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(out.name);
      case 1:
        // Elements are built in place with emplace_back, so clearing first leaves the list holding
        // only this array's elements.
        out.controls.clear();
        return json::read_array(r, [&] { return read_control(r, out.controls.emplace_back()); });
      case 2: return r.read_u32(out.version);
      // Index 3, the last entry of kProjectFields, is parameter_templates.
      default: return read_parameter_templates(r, out.parameter_templates);
    }
  });
}

bool read_app_config(json::Reader& r, AppConfig& out) {
  // Same reset as in read_project: an absent resolume_url or active_project keeps
  // kDefaultResolumeUrl or kDefaultProjectName.
  out = AppConfig{};
  return json::read_record(r, kConfigShape, [&](std::size_t field) {
    switch (field) {
      case 0: return r.read_string(out.resolume_url);
      case 1: return r.read_string(out.active_project);
      case 2: return r.read_u32(out.version);
      default:
        out.recent_projects.clear();
        // Each name is read into a new slot made by emplace_back, after the list has been cleared.
        return json::read_array(r, [&] { return r.read_string(out.recent_projects.emplace_back()); });
    }
  });
}

Result<Project> parse_project_json(std::string_view text) { return parse_json<Project>(text, read_project); }

Result<AppConfig> parse_app_config_json(std::string_view text) {
  return parse_json<AppConfig>(text, read_app_config);
}

// Keys follow kProjectFields order and all four are written, Defaulted ones included, so a saved
// file always names every field; the 32-bit version is written through u64.
void write_project(json::Writer& w, const Project& project) {
  w.begin_object();
  w.key("name");
  w.string(project.name);
  w.key("controls");
  w.begin_array();
  for (const auto& c : project.controls) write_control(w, c);
  w.end_array();
  w.key("version");
  w.u64(project.version);
  w.key("parameter_templates");
  write_parameter_templates(w, project.parameter_templates);
  w.end_object();
}

void write_app_config(json::Writer& w, const AppConfig& config) {
  w.begin_object();
  w.key("resolume_url");
  w.string(config.resolume_url);
  w.key("active_project");
  w.string(config.active_project);
  w.key("version");
  w.u64(config.version);
  w.key("recent_projects");
  w.begin_array();
  for (const auto& name : config.recent_projects) w.string(name);
  w.end_array();
  w.end_object();
}

void write_project_info(json::Writer& w, const ProjectInfo& info) {
  w.begin_object();
  w.key("name");
  w.string(info.name);
  w.key("is_active");
  w.boolean(info.is_active);
  w.end_object();
}

// Uses the Pretty style for files, while project_infos_to_json uses the compact default Writer.
Result<std::string> project_to_pretty_json(const Project& project) {
  json::Writer w(json::Writer::Style::Pretty);
  write_project(w, project);
  return w.take();
}

Result<std::string> app_config_to_pretty_json(const AppConfig& config) {
  json::Writer w(json::Writer::Style::Pretty);
  write_app_config(w, config);
  return w.take();
}

// Compact output is an array of {"name","is_active"} objects, one per info, in vector order; an
// empty vector gives [].
std::string project_infos_to_json(const std::vector<ProjectInfo>& infos) {
  json::Writer w;
  w.begin_array();
  for (const auto& info : infos) write_project_info(w, info);
  w.end_array();
  return w.take();
}

}  // namespace ovrel
