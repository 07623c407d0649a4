#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "services/request_mutation.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Whole runs of the application in a temporary home, as a user has them: start, edit, quit, start again.
class AppFiles : public test::RuntimeFixture {
 protected:
  struct Seen {
    std::string active;
    std::vector<std::string> controls;
  };

  // One run: starts the application, creates a Control for each name through the state worker, and ends
  // it with the orderly shutdown; what the run found at start. The application must be gone afterwards.
  Seen run_app(const std::vector<std::string>& new_controls) {
    std::shared_ptr<AppState> state = run(init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
    Seen seen;
    seen.active = run(read_name(state));
    for (const Control& control : run(read_controls(state))) seen.controls.push_back(control.name);
    for (const std::string& name : new_controls) {
      Result<CreateControlResult> created = run(request_mutation(
          state->services->mutation_tx, mutation::CreateControl{std::nullopt, name, "effect:///video/Blur", {}}));
      EXPECT_TRUE(created.ok()) << created.error().display();
    }
    run(shutdown_app_state(state));
    std::weak_ptr<AppState> app = state;
    std::weak_ptr<ServiceContext> services = state->services;
    state.reset();
    EXPECT_TRUE(app.expired());
    EXPECT_TRUE(services.expired());
    return seen;
  }

  static boost::asio::awaitable<std::string> read_name(std::shared_ptr<AppState> state) {
    auto name = co_await state->project.name->read();
    co_return *name;
  }
  static boost::asio::awaitable<std::vector<Control>> read_controls(std::shared_ptr<AppState> state) {
    auto controls = co_await state->project.controls->read();
    co_return *controls;
  }

  fs::path project_file(const std::string& file) const { return home_.projects_dir() / file; }

  testing::TempHome home_;
  testing::LogCapture log_{"info"};
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  AppHandle app_{sink_, nullptr};
};

TEST_F(AppFiles, ProjectsAreNeverReplacedNorLeftUnsaveable) {
  constexpr std::string_view kFolder = "<folder>";
  const std::string compact_show = R"({"name":"Show","controls":[]})";
  struct Case {
    std::string what;
    std::optional<std::string> active_in_config;
    std::map<std::string, std::string> files;  // under Projects; kFolder makes a folder
    bool edit = false;
    std::string opened;                  // the active project's name at start
    std::string saved_to;                // the file that holds the edit afterwards; empty: none
    std::vector<std::string> unchanged;  // files whose bytes the run leaves as they were
    std::vector<std::string> absent;     // files the run does not create
    std::string warning;                 // part of a WARN the run logs; empty: none expected
  } cases[] = {
      {"corrupt project whose copy aside is blocked by a folder", "Show",
       {{"Show.json", "{broken"}, {"Show.json.corrupt", std::string(kFolder)}}, true, "Show", "", {"Show.json"}, {},
       "file=left as found; written again only by a save on purpose"},
      {"clean start and stop without a project file", std::nullopt, {}, false, "Default", "", {}, {"Default.json"}, ""},
      {"clean start and stop of a saved project", "Show", {{"Show.json", compact_show}}, false, "Show", "",
       {"Show.json"}, {}, ""},
      {"name ending in a dot", "Vol. 2.", {}, true, "Vol. 2.", "Vol. 2..json", {}, {}, ""},
      {"reserved device name in the settings", "CON", {}, true, "Default", "Default.json", {}, {"CON.json"},
       "project name not usable, opening the default project"},
      {"file holding another project's name", "Show", {{"Show.json", R"({"name":"Show old","controls":[]})"}}, true,
       "Show", "Show.json", {}, {"Show old.json"}, "project=Show stored_name=Show old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.data_dir());
    fs::create_directories(home_.projects_dir());
    log_.clear();
    if (c.active_in_config) write_file(home_.data_dir() / "config.json", R"({"active_project":")" + *c.active_in_config + "\"}");
    for (const auto& [file, content] : c.files) {
      if (content == kFolder) fs::create_directories(project_file(file));
      else write_file(project_file(file), content);
    }

    Seen first = run_app(c.edit ? std::vector<std::string>{"Edited"} : std::vector<std::string>{});
    EXPECT_EQ(first.active, c.opened);
    AppConfig config = parse_app_config_json(read_file(home_.data_dir() / "config.json")).value();
    EXPECT_EQ(config.active_project, c.opened);
    for (const auto& file : c.unchanged) EXPECT_EQ(read_file(project_file(file)), c.files.at(file)) << file;
    for (const auto& file : c.absent) EXPECT_FALSE(fs::exists(project_file(file))) << file;
    if (!c.warning.empty()) {
      std::vector<std::string> warnings = log_.lines_containing(" WARN ");
      EXPECT_TRUE(log_.contains(c.warning)) << (warnings.empty() ? "no WARN" : warnings.back());
    }
    if (c.saved_to.empty()) continue;

    // Opened again, the edit is there, and a run without changes leaves the file as it is.
    const std::string saved = read_file(project_file(c.saved_to));
    EXPECT_EQ(parse_project_json(saved).value().name, c.opened);
    Seen second = run_app({});
    EXPECT_EQ(second.active, c.opened);
    EXPECT_EQ(second.controls, std::vector<std::string>{"Edited"});
    EXPECT_EQ(read_file(project_file(c.saved_to)), saved);
  }
}

}  // namespace
}  // namespace ovrel
