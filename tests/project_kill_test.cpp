#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "commands/persistence.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "storage/persistence_files.h"
#include "storage/project_files.h"
#include "storage/startup_persistence.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
namespace blocking = persistence::blocking;
using Ids = std::set<std::string>;

// Show is open, Other is closed; both in the recent list, each with Controls of its own.
const Ids kShowIds{"show-1", "show-2"};
const Ids kOtherIds{"other-1"};

Project project_of(std::string name, const Ids& ids) {
  Project project{.name = std::move(name)};
  for (const auto& id : ids) project.controls.push_back(Control{.id = id, .name = id, .effect_uri = "effect:///video/Blur"});
  return project;
}

void seed(const testing::TempHome& home) {
  fs::remove_all(home.data_dir());
  ASSERT_TRUE(blocking::ensure_data_folders().ok());
  ASSERT_TRUE(blocking::write_project_file(project_of("Show", kShowIds)).ok());
  ASSERT_TRUE(blocking::write_project_file(project_of("Other", kOtherIds)).ok());
  AppConfig config;
  config.active_project = "Show";
  config.recent_projects = {"Show", "Other"};
  ASSERT_TRUE(blocking::write_config(config).ok());
}

using Operation = std::function<boost::asio::awaitable<Result<void>>(CommandContext)>;

// The child: the open project and the settings as start-up reads them, and the operation, whose file
// jobs run one at a time on a thread of their own. After `jobs` of them the child kills itself with
// SIGKILL, so the files are exactly as those jobs left them. Exits 0 when the operation ended first.
[[noreturn]] void run_until_killed(const Operation& operation, int jobs) {
  boost::asio::io_context files;
  auto work = boost::asio::make_work_guard(files);
  std::thread stepper([&files, jobs] {
    for (int done = 0; done < jobs; ++done) files.run_one();
    ::raise(SIGKILL);
  });
  stepper.detach();

  runtime::Runtime rt(1, 1);
  rt.start();
  auto loaded = blocking::read_project_file("Show");
  auto config = blocking::load_config();
  if (!loaded || !config) ::_exit(2);
  CommandContext ctx{AppHandle{std::make_shared<testing::RecordingEventSink>(), nullptr, nullptr, nullptr}, nullptr,
                     std::make_shared<runtime::AsyncRwLock<AppConfig>>(std::move(*config)),
                     ActiveProjectCells::from_project(std::move(*loaded)), files.get_executor()};
  Result<void> done = runtime::block_on(rt, operation(ctx));
  ::_exit(done ? 0 : 3);
}

Ids ids_in(const Project& project) {
  Ids ids;
  for (const auto& control : project.controls) ids.insert(control.id);
  return ids;
}

// What one kill left, as the next start reads it.
struct Left {
  bool killed = false;
  std::string active_project;
};

struct Case {
  const char* what;
  Operation operation;
  // The project the operation moves, under its old and new name, and the Controls that go with it.
  std::string old_name;
  std::string new_name;
  Ids ids;
};

// Save As and rename are killed after each of their file jobs in turn, from before the first to after the
// last: the settings never name a project whose file is missing, the next start opens its project with
// its Controls, and the project that was being moved is in a file under one of its names.
TEST(ProjectKill, SaveAsAndRenameKilledAtEveryStepLoseNothing) {
  testing::TempHome home;
  const Case cases[] = {
      {"save-as", [](CommandContext c) { return commands::save_as_project(std::move(c), "Gig"); }, "Show", "Gig",
       kShowIds},
      {"rename of the open project", [](CommandContext c) { return commands::rename_project(std::move(c), "Show", "Gig"); },
       "Show", "Gig", kShowIds},
      {"rename of a closed project in the recent list",
       [](CommandContext c) { return commands::rename_project(std::move(c), "Other", "Gig"); }, "Other", "Gig",
       kOtherIds},
  };
  constexpr int kMostJobs = 20;
  for (const auto& c : cases) {
    std::vector<Left> rows;
    for (int jobs = 0; jobs <= kMostJobs; ++jobs) {
      SCOPED_TRACE(std::string(c.what) + ", killed after " + std::to_string(jobs) + " file jobs");
      seed(home);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) run_until_killed(c.operation, jobs);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "wait status " << status;

      // Every name the settings hold has its file.
      const AppConfig config = parse_app_config_json(testing::read_file(home.data_dir() / "config.json")).value();
      std::vector<std::string> named = config.recent_projects;
      named.push_back(config.active_project);
      for (const auto& name : named) EXPECT_TRUE(fs::exists(home.projects_dir() / (name + ".json"))) << name;
      // The moved project is under one of its names with all its Controls.
      bool found = false;
      for (const auto& name : {c.old_name, c.new_name}) {
        auto stored = blocking::read_stored_project(name);
        if (stored && ids_in(*stored) == c.ids) found = true;
      }
      EXPECT_TRUE(found);

      const StartupData restarted = startup::load_startup_data_blocking();
      EXPECT_EQ(restarted.project.name, config.active_project);
      EXPECT_EQ(ids_in(restarted.project), config.active_project == "Other" ? kOtherIds : kShowIds);
      rows.push_back(Left{killed, config.active_project});
      if (!killed) break;
    }
    SCOPED_TRACE(c.what);
    // The kills fell before the first step, between the steps and after the last one.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(rows.front().killed);
    EXPECT_FALSE(rows.back().killed) << "the operation needs more than " << kMostJobs << " file jobs";
    const bool moves_the_open_project = c.old_name == "Show";
    if (moves_the_open_project) {
      EXPECT_EQ(rows.front().active_project, c.old_name);
      EXPECT_EQ(rows.back().active_project, c.new_name);
    }
  }
}

}  // namespace
}  // namespace ovrel
