/*
 * Exercises startup loading under a temporary home with logs captured at info level. It covers the
 * first run, a good config and project, unusable config or project files, a project name that
 * cannot be used, and a data folder that cannot be made. Each case checks the returned
 * StartupData, what is left on disk, and the exact warnings in order. Bad files are copied to a
 * .corrupt sibling and the run continues on defaults, while the config is written back in its
 * pretty form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "storage/persistence_files.h"
#include "storage/startup_persistence.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// "WARN target: message fields", without the time.
std::vector<std::string> warnings(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    // Drops the first space-separated field, the time, then any padding, and keeps only lines that
    // start with WARN.
    std::string rest = line.substr(line.find(' ') + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest.rfind("WARN ", 0) == 0) out.push_back(rest);
  }
  return out;
}

class Startup : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.data_dir() / "config.json"; }
  fs::path project_file(const std::string& name) const { return home_.projects_dir() / (name + ".json"); }

  testing::TempHome home_;
  // Capture starts at info level, so warnings() has to filter out the info lines.
  testing::LogCapture capture_{"info"};
};

TEST_F(Startup, FirstRunCreatesTheFoldersAndWritesTheDefaults) {
  // Goes through the asynchronous entry point on a started runtime, while the other tests use
  // load_startup_data_blocking.
  runtime::Runtime rt(1, 1);
  rt.start();
  StartupData data = runtime::block_on(rt, load_startup_data(rt.blocking_executor()));

  EXPECT_EQ(data.config, AppConfig{});
  EXPECT_EQ(data.project, (Project{.name = "Default"}));
  EXPECT_TRUE(fs::is_directory(home_.projects_dir()));
  EXPECT_EQ(read_file(config_file()), app_config_to_pretty_json(AppConfig{}).value());
  // A first run yields an empty project named Default that is not saved, and the not-found error
  // is logged as a warning.
  EXPECT_EQ(warnings(capture_), (std::vector<std::string>{
                                    "WARN ovrel: failed to load project, starting fresh "
                                    "error=Not found: project 'Default' project=Default"}));
  EXPECT_FALSE(fs::exists(project_file("Default")));
}

TEST_F(Startup, ReadsSettingsAndProjectAndWritesTheSettingsBack) {
  // The unknown key is accepted and then dropped, because the file is rewritten from the parsed
  // config.
  write_file(config_file(), R"({"active_project":"Show","unknown":true,"recent_projects":["Show"]})");
  write_file(project_file("Show"), R"({"name":"Show","controls":[{"id":"c","name":"n","effect_uri":"u",
      "targets":[{"kind":"layer","resolume_id":3,"effect_instance_id":9,"name":"L","status":"linked"}],"order":0}]})");

  StartupData data = startup::load_startup_data_blocking();

  EXPECT_EQ(data.config.active_project, "Show");
  EXPECT_EQ(data.config.recent_projects, std::vector<std::string>{"Show"});
  EXPECT_EQ(read_file(config_file()), app_config_to_pretty_json(data.config).value());
  ASSERT_EQ(data.project.controls.size(), 1u);
  // A loaded project has every target marked EffectMissing, just as after a plain read.
  EXPECT_EQ(data.project.controls[0].targets.at(0).status, ControlTargetStatus::EffectMissing);
  EXPECT_TRUE(warnings(capture_).empty());
}

TEST_F(Startup, UnusableSettingsAreKeptAsideBeforeTheDefaultsReplaceThem) {
  // Paths in the warnings show the home as ~.
  const std::string copy = "copy=~/Documents/Halbrik/Ovrel/config.json.corrupt";
  struct Case {
    std::string content;
    std::string warning;
  } cases[] = {
      {"\xEF\xBB\xBF{}",
       "WARN ovrel::persistence: persistence: corrupt config.json, using defaults "
       "error=expected value at line 1 column 1 " + copy},
      {R"({"version":1,"version":2})",
       "WARN ovrel::persistence: persistence: corrupt config.json, using defaults "
       "error=duplicate field `version` at line 1 column 22 " + copy},
      {"{\"active_project\":\"\xFF\"}",
       "WARN ovrel: failed to load config, using defaults error=IO: stream did not contain valid UTF-8 " + copy},
  };
  // Parse errors are logged by the persistence target with the bare message. The invalid UTF-8
  // case is logged under the ovrel target as a failed load with its IO prefix. In every case the
  // file is copied to config.json.corrupt before the defaults replace config.json.
  for (const auto& c : cases) {
    // Clearing per case makes lines[0] this case's own warning.
    capture_.clear();
    write_file(config_file(), c.content);
    StartupData data = startup::load_startup_data_blocking();
    EXPECT_EQ(data.config, AppConfig{});
    auto lines = warnings(capture_);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.warning);
    // The latest bad file is the one kept.
    EXPECT_EQ(read_file(config_file().string() + ".corrupt"), c.content);
    EXPECT_EQ(read_file(config_file()), app_config_to_pretty_json(AppConfig{}).value());
  }
}

TEST_F(Startup, SettingsThatCannotBeOpenedAreMovedAside) {
  // A folder at the config path cannot be read, yet it is still moved to config.json.corrupt, so
  // the defaults can be written in its place.
  fs::create_directories(config_file());  // reading a folder fails, copying it too
  StartupData data = startup::load_startup_data_blocking();
  EXPECT_EQ(data.config, AppConfig{});
  auto lines = warnings(capture_);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN ovrel: failed to load config, using defaults error=IO: Is a directory (os error 21) "
                      "copy=~/Documents/Halbrik/Ovrel/config.json.corrupt");
  EXPECT_TRUE(fs::is_directory(config_file().string() + ".corrupt"));
  EXPECT_EQ(read_file(config_file()), app_config_to_pretty_json(AppConfig{}).value());
}

TEST_F(Startup, CorruptProjectIsKeptAndTheRunStartsWithAnEmptyOne) {
  write_file(config_file(), R"({"active_project":"Show"})");
  const std::string content = R"({"name":"Show","name":"Again","controls":[]})";
  write_file(project_file("Show"), content);

  StartupData data = startup::load_startup_data_blocking();

  EXPECT_EQ(data.project, (Project{.name = "Show"}));
  // Two warnings appear: first the parser's own from persistence, then the caller's with the
  // Serialization prefix and the copy path.
  EXPECT_EQ(warnings(capture_),
            (std::vector<std::string>{
                "WARN ovrel::persistence: persistence: corrupt project file "
                "error=duplicate field `name` at line 1 column 21 project=Show",
                "WARN ovrel: failed to load project, starting fresh "
                "error=Serialization: duplicate field `name` at line 1 column 21 project=Show "
                "copy=~/Documents/Halbrik/Ovrel/Projects/Show.json.corrupt"}));
  EXPECT_EQ(read_file(project_file("Show").string() + ".corrupt"), content);
  // Loading makes the copy but leaves the project file as it was.
  EXPECT_EQ(read_file(project_file("Show")), content);

  // What auto-save will do next: the fresh project replaces the file, the copy stays.
  ASSERT_TRUE(persistence::blocking::write_project_file(data.project).ok());
  // Saving over the broken file does not touch the copy.
  EXPECT_EQ(read_file(project_file("Show").string() + ".corrupt"), content);
}

TEST_F(Startup, ProjectWithABadNameOpensTheDefaultProjectWithoutTouchingItsFile) {
  // A name with path separators fails validation. The run falls back to Default, writes Default
  // into the config and creates no file outside.
  write_file(config_file(), R"({"active_project":"../../x"})");
  StartupData data = startup::load_startup_data_blocking();
  EXPECT_EQ(data.project.name, "Default");
  EXPECT_EQ(data.config.active_project, "Default");
  EXPECT_EQ(parse_app_config_json(read_file(config_file())).value().active_project, "Default");
  // The second warning comes from then loading Default, which does not exist yet.
  EXPECT_EQ(warnings(capture_), (std::vector<std::string>{
                                    "WARN ovrel: project name not usable, opening the default project "
                                    "error=Validation: Project name contains invalid characters project=../../x "
                                    "opened=Default",
                                    "WARN ovrel: failed to load project, starting fresh "
                                    "error=Not found: project 'Default' project=Default"}));
  EXPECT_FALSE(fs::exists(home_.data_dir() / "x.json"));
}

// 64 emoji pass the count of 100 characters, but "{name}.json" would be longer than a file name may be:
// the run opens the default project and saves into its file, so what is made in the run outlives it.
TEST_F(Startup, ProjectNameTooLongForAFileOpensTheDefaultProjectAndSavesIt) {
  // Sixty-four emoji are 256 bytes, over the 242-byte cap that validate_project_name checks.
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";
  write_file(config_file(), R"({"active_project":")" + emoji + R"("})");
  {
    // Leaving this scope ends the harness's run, and afterwards the control made in it is found in
    // Default's file.
    testing::CommandHarness harness;
    EXPECT_EQ(harness.invoke("get_active_project").json, R"("Default")");
    const testing::Answer created =
        harness.invoke("create_control", R"({"name":"Made in the run","effectUri":"effect:///video/Blur"})");
    ASSERT_TRUE(created.ok) << created.json;
  }
  auto saved = persistence::blocking::read_project_file("Default");
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  ASSERT_EQ(saved->controls.size(), 1u);
  EXPECT_EQ(saved->controls[0].name, "Made in the run");
  EXPECT_EQ(parse_app_config_json(read_file(config_file())).value().active_project, "Default");
  // The fallback is warned about only once for the whole run.
  EXPECT_EQ(capture_.lines_containing("project name not usable, opening the default project").size(), 1u);
}

TEST_F(Startup, ProjectThatCanNeitherBeReadNorKeptAsideIsProtectedForTheRun) {
  write_file(config_file(), R"({"active_project":"Show"})");
  write_file(project_file("Show"), "{broken");
  // A folder at the .corrupt path makes the copy fail.
  fs::create_directories(project_file("Show").string() + ".corrupt");
  StartupData data = startup::load_startup_data_blocking();
  // With no copy possible, the project is marked protected, and its file stays exactly as found.
  EXPECT_TRUE(data.project_file_protected);
  EXPECT_EQ(data.project, (Project{.name = "Show"}));
  auto lines = warnings(capture_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("copy_error=IO: "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" file=left as found; written again only by a save on purpose"), std::string::npos)
      << lines[1];
  EXPECT_EQ(read_file(project_file("Show")), "{broken");
}

TEST_F(Startup, DataFolderThatCannotBeCreated) {
  // A plain file where Documents should be makes every step below it fail with Not a directory.
  write_file(home_.home() / "Documents", "a file where the folder should be");
  StartupData data = startup::load_startup_data_blocking();
  EXPECT_EQ(data.config, AppConfig{});
  EXPECT_EQ(data.project.name, "Default");
  auto lines = warnings(capture_);
  // Four warnings arrive in order: creating the folders, loading the config, rewriting
  // config.json, and loading the project, which falls back to Default.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("WARN ovrel: failed to create data directories error=IO: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "WARN ovrel: failed to load config, using defaults error=IO: Not a directory (os error 20)");
  EXPECT_EQ(lines[2], "WARN ovrel: failed to clean config.json error=IO: Not a directory (os error 20)");
  EXPECT_EQ(lines[3], "WARN ovrel: failed to load project, starting fresh error=IO: Not a directory (os error 20) "
                      "project=Default");
}

}  // namespace
}  // namespace ovrel
