/*
 * Tests the menu actions Open, New, Save, Save As and Open Recent through a fake dialog service
 * and a switch callback. The fake answers file choices and records shown messages, while the
 * callback records names and can be made to fail. Open switches directly only to a file that
 * resolves to the projects folder's own {name}.json, and imports any other file as a copy under a
 * free name such as Live (2). New creates the chosen stem in the projects folder, and Save As
 * exports a copy without switching. Permission cases run the action in a child as another user.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "models/project.h"
#include "shell/project_actions.h"
#include "storage/persistence_files.h"
#include "support/fake_dialogs.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel::shell {
namespace {

namespace fs = std::filesystem;

// Builds one Blur control with a single layer target of the given status, so an import can show
// the status being reset.
Project project_named(std::string name, ControlTargetStatus status = ControlTargetStatus::Linked) {
  Project project;
  project.name = std::move(name);
  Control control;
  control.id = "0b6f0b36-8e0a-4d0c-9c36-3f0b2f6a1c11";
  control.name = "Blur";
  control.effect_uri = "effect:///video/Blur";
  control.targets.push_back(ControlTarget{ControlTargetKind::Layer, 7, 42, "Layer 1", status});
  project.controls.push_back(control);
  return project;
}

// Gives the exact pretty text a project file holds, for byte comparison.
std::string pretty(const Project& project) { return *project_to_pretty_json(project); }

// In a copy of the test program run as another user: `action` with a runtime of its own, its file dialog
// answered with the path args[0] and a switch that succeeds; gives the last dialog's text.
template <boost::asio::awaitable<void> (*action)(ProjectActionContext)>
std::string last_dialog_of(const std::vector<std::string>& args) {
  // The child has no fixture, so it builds its own runtime, fake dialogs and context here.
  runtime::Runtime rt(1, 1);
  rt.start();
  testing::FakeDialogs dialogs(rt.executor());
  dialogs.answer_files({fs::path(args.at(0))});
  ProjectActionContext ctx;
  // This shared_ptr does not own the dialogs: its deleter does nothing, because dialogs lives on
  // this stack frame and outlives the action.
  ctx.app.dialogs = std::shared_ptr<Dialogs>(&dialogs, [](Dialogs*) {});
  ctx.project = ActiveProjectCells::from_project(project_named("Current"));
  ctx.blocking = rt.blocking_executor();
  // The switch always succeeds in the child, so the last dialog shown is the action's own failure
  // text.
  ctx.switch_project = [](std::string) -> boost::asio::awaitable<Result<void>> { co_return Result<void>(); };
  runtime::block_on(rt, action(std::move(ctx)));
  auto shown = dialogs.messages();
  rt.stop();
  // An empty message list becomes "no dialog", so the parent can tell silence from a message.
  return shown.empty() ? std::string("no dialog") : shown.back();
}

// Instantiates last_dialog_of for Open and for Save As under the names given here.
const testing::AsOtherUser open_as_other_user{"ProjectActions.open", last_dialog_of<menu_open_project>};
const testing::AsOtherUser save_as_as_other_user{"ProjectActions.save_as", last_dialog_of<menu_save_as>};

class ProjectActions : public test::RuntimeFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
    // outside_ lies under HOME but outside the data folder, and holds the user's own files.
    outside_ = home_.home() / "Elsewhere";
    fs::create_directories(outside_);
  }

  // The switch the actions are given: records the names; fails with `switch_failure_` when set.
  ProjectActionContext context() {
    ProjectActionContext ctx;
    ctx.app.dialogs = dialogs_;
    ctx.project = cells_;
    ctx.blocking = runtime_.blocking_executor();
    ctx.switch_project = [this](std::string name) -> boost::asio::awaitable<Result<void>> {
      // The lock is needed because actions run on runtime threads while the test reads switched_.
      std::lock_guard lock(mutex_);
      switched_.push_back(name);
      if (switch_failure_) co_return *switch_failure_;
      co_return Result<void>();
    };
    return ctx;
  }

  // Returns a copy taken under the lock, so callers can read it while actions still run.
  std::vector<std::string> switched() {
    std::lock_guard lock(mutex_);
    return switched_;
  }

  // Lets another user reach `path` through every folder from HOME's parent down.
  void open_to_others(const fs::path& path) {
    // Stops at HOME's parent, so HOME itself is opened too. Each folder gets rwx for its owner and
    // r-x for others.
    for (fs::path p = path; p != home_.home().parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
  }

  // Root writes through any mode, so a permission case runs its action as nobody (or as the user the tests
  // run as).
  static unsigned other_user() { return ::geteuid() == 0 ? testing::kNobodyUid : ::geteuid(); }

  // Sorting makes comparisons independent of directory order.
  std::vector<std::string> project_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_.projects_dir())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempHome home_;
  testing::LogCapture logs_{"info"};
  std::shared_ptr<testing::FakeDialogs> dialogs_ = std::make_shared<testing::FakeDialogs>(runtime_.executor());
  ActiveProjectCells cells_ = ActiveProjectCells::from_project(project_named("Current"));
  fs::path outside_;
  std::mutex mutex_;
  std::vector<std::string> switched_;
  std::optional<AppError> switch_failure_;
};

struct OpenCase {
  std::string title;
  std::vector<std::pair<std::string, std::string>> files;  // path below HOME, content
  std::string chosen;                                      // below HOME
  std::vector<std::string> switched;
  std::vector<std::string> projects_after;
  std::string dialog;  // "" for none
};

std::string project_file(std::string name) { return "Documents/Halbrik/Ovrel/Projects/" + name; }

TEST_F(ProjectActions, OpenSwitchesByStemOnlyForTheProjectsOwnFileAndImportsEverythingElse) {
  const std::string live = pretty(project_named("Live"));
  // A chosen path is compared after resolving . and .., so a roundabout path to Live.json still
  // switches by stem. A subfolder or another extension counts as outside and is imported as Live
  // (2), and with Live (2) taken too the import becomes Live (3).
  const std::vector<OpenCase> cases = {
      {"a file of the projects folder", {{project_file("Live.json"), live}}, project_file("Live.json"), {"Live"},
       {"Live.json"}, ""},
      {"the same file by a roundabout path", {{project_file("Live.json"), live}},
       project_file("../Projects/./Live.json"), {"Live"}, {"Live.json"}, ""},
      {"a subfolder of the projects folder", {{project_file("Live.json"), live}, {project_file("old/Live.json"), live}},
       project_file("old/Live.json"), {"Live (2)"}, {"Live (2).json", "Live.json", "old"}, ""},
      {"another extension in the projects folder", {{project_file("Live.json"), live}, {project_file("Live.bak"), live}},
       project_file("Live.bak"), {"Live (2)"}, {"Live (2).json", "Live.bak", "Live.json"}, ""},
      {"an outside file whose name is taken twice",
       {{project_file("Live.json"), live}, {project_file("Live (2).json"), live}, {"Elsewhere/show.json", live}},
       "Elsewhere/show.json", {"Live (3)"}, {"Live (2).json", "Live (3).json", "Live.json"}, ""},
      {"a file that is no project", {{"Elsewhere/notes.json", "hello"}}, "Elsewhere/notes.json", {}, {},
       "Open / Failed to open project: Validation: Invalid project file: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts from an empty projects folder and an empty outside folder.
    fs::remove_all(home_.projects_dir());
    fs::create_directories(home_.projects_dir());
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    for (const auto& [path, content] : c.files) testing::write_file(home_.home() / path, content);
    // Dialog messages and switch names accumulate over the cases, so only the part after these
    // counts is compared.
    const auto dialogs_before = dialogs_->messages().size();
    const auto switched_before = switched().size();

    dialogs_->answer_files({home_.home() / c.chosen});
    // run drives the action to completion on the fixture's runtime.
    run(menu_open_project(context()));

    const auto all_switches = switched();
    std::vector<std::string> new_switches(all_switches.begin() + static_cast<long>(switched_before), all_switches.end());
    EXPECT_EQ(new_switches, c.switched);
    EXPECT_EQ(project_files(), c.projects_after);
    const auto all_dialogs = dialogs_->messages();
    std::vector<std::string> new_dialogs(all_dialogs.begin() + static_cast<long>(dialogs_before), all_dialogs.end());
    EXPECT_EQ(new_dialogs, c.dialog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.dialog});
  }
  // The failed import of notes.json is also logged.
  EXPECT_TRUE(logs_.contains("menu: open import failed"));
}

TEST_F(ProjectActions, AnImportedCopyHasItsNewNameAndEveryTargetMissing) {
  testing::write_file(home_.projects_dir() / "Live.json", pretty(project_named("Live")));
  testing::write_file(outside_ / "show.json", pretty(project_named("Live", ControlTargetStatus::Linked)));
  dialogs_->answer_files({outside_ / "show.json"});
  run(menu_open_project(context()));

  // The copy takes the free name, not the stored Live. Its ids and effect_instance_id are kept,
  // while the status becomes EffectMissing.
  auto copy = parse_project_json(testing::read_file(home_.projects_dir() / "Live (2).json"));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->name, "Live (2)");
  ASSERT_EQ(copy->controls.size(), 1u);
  EXPECT_EQ(copy->controls[0].id, "0b6f0b36-8e0a-4d0c-9c36-3f0b2f6a1c11");
  EXPECT_EQ(copy->controls[0].targets[0].status, ControlTargetStatus::EffectMissing);
  EXPECT_EQ(copy->controls[0].targets[0].effect_instance_id, 42);
  // The chosen file is copied, never moved or changed.
  EXPECT_EQ(testing::read_file(outside_ / "show.json"), pretty(project_named("Live", ControlTargetStatus::Linked)));
}

TEST_F(ProjectActions, ImportsAtOnceNeverShareAName) {
  constexpr int kImports = 8;
  testing::write_file(home_.projects_dir() / "Live.json", pretty(project_named("Live")));
  testing::write_file(outside_ / "show.json", pretty(project_named("Live")));
  // Eight queued answers of the same outside file, one per import.
  std::vector<std::optional<fs::path>> answers(kImports, outside_ / "show.json");
  dialogs_->answer_files(answers);

  std::vector<runtime::TaskHandle<void>> tasks;
  // All eight imports run at once on the runtime, and each must claim a different free name,
  // leaving Live.json plus eight copies.
  for (int i = 0; i < kImports; ++i) tasks.push_back(runtime::spawn(runtime_.executor(), [this] { return menu_open_project(context()); }));
  for (auto& task : tasks) EXPECT_TRUE(run(task.join()).ok());

  auto names = switched();
  std::sort(names.begin(), names.end());
  // adjacent_find on the sorted names finds any name taken twice.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "two imports took one name";
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kImports));
  EXPECT_EQ(project_files().size(), static_cast<std::size_t>(kImports + 1));
}

TEST_F(ProjectActions, AnImportThatCannotWriteFailsWithTheSystemsText) {
  testing::write_file(outside_ / "show.json", pretty(project_named("Live")));
  // Opens the projects folder and the chosen file to the other user, then leaves the projects
  // folder writable only by its owner.
  open_to_others(home_.projects_dir());
  open_to_others(outside_ / "show.json");
  fs::permissions(home_.projects_dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string text = open_as_other_user.run(other_user(), {(outside_ / "show.json").string()});
  EXPECT_EQ(text, "Open / Failed to open project: IO: Permission denied (os error 13)");
  EXPECT_EQ(project_files(), std::vector<std::string>{});
}

TEST_F(ProjectActions, OpenCancelledDoesNothing) {
  // A cancelled choice switches nothing and shows no message. The only dialog shown is the file
  // chooser, filtered to json and opened in the projects folder.
  dialogs_->answer_files({std::nullopt});
  run(menu_open_project(context()));
  EXPECT_TRUE(switched().empty());
  EXPECT_TRUE(dialogs_->messages().empty());
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  const FileDialog asked = dialogs_->shown()[0].file;
  EXPECT_EQ(asked.filter_name, "Ovrel Project");
  EXPECT_EQ(asked.extensions, std::vector<std::string>{"json"});
  EXPECT_EQ(asked.start_folder, home_.projects_dir());
}

TEST_F(ProjectActions, NewCreatesTheChosenNameInTheProjectsFolderAndSwitches) {
  // Only the stem Gig of the chosen path is used, and the project is created in the projects
  // folder with the starter Colorize control.
  dialogs_->answer_files({outside_ / "Gig.json"});
  run(menu_new_project(context()));
  EXPECT_EQ(switched(), std::vector<std::string>{"Gig"});
  EXPECT_FALSE(fs::exists(outside_ / "Gig.json"));
  auto created = persistence::blocking::read_project_file("Gig");
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->controls.size(), 1u);
  EXPECT_EQ(created->controls[0].name, "Colorize");
  EXPECT_EQ(dialogs_->shown()[0].file.default_name, "Untitled.json");
}

TEST_F(ProjectActions, NewOfATakenNameFailsWithoutSwitching) {
  // The taken name fails before any switch is attempted.
  ASSERT_TRUE(persistence::blocking::create_project_file("Gig").ok());
  dialogs_->answer_files({outside_ / "Gig.json"});
  run(menu_new_project(context()));
  EXPECT_TRUE(switched().empty());
  EXPECT_EQ(dialogs_->messages(),
            std::vector<std::string>{"New / Failed to create project: Validation: Project already exists: Gig"});
  EXPECT_TRUE(logs_.contains("menu: new project create failed"));
}

TEST_F(ProjectActions, NewWhoseSwitchFailsShowsTheSwitchesText) {
  // The project file is created first and stays when the later switch fails, and the switch error
  // is shown once and logged once.
  switch_failure_ = AppError::internal("state worker channel closed");
  dialogs_->answer_files({outside_ / "Gig.json"});
  run(menu_new_project(context()));
  EXPECT_EQ(dialogs_->messages(),
            std::vector<std::string>{"New / Failed to switch project: Internal: state worker channel closed"});
  EXPECT_TRUE(fs::exists(home_.projects_dir() / "Gig.json"));
  EXPECT_EQ(logs_.lines_containing("menu: new project switch failed").size(), 1u);
}

TEST_F(ProjectActions, SaveWritesTheOpenProjectAndShowsNoDialog) {
  // Save needs no dialog: the open project's cells supply the name Current, and the log line names
  // it.
  run(menu_save_project(context()));
  auto saved = persistence::blocking::read_project_file("Current");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->controls.size(), 1u);
  EXPECT_TRUE(dialogs_->shown().empty());
  auto lines = logs_.lines_containing("menu: saved project");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("project=Current"), std::string::npos);
}

TEST_F(ProjectActions, SaveAsExportsACopyAndLeavesTheOpenProjectAlone) {
  // Save As writes the open project's exact pretty text to the chosen path and offers the open
  // name as the default.
  dialogs_->answer_files({outside_ / "Show.json"});
  run(menu_save_as(context()));
  EXPECT_EQ(testing::read_file(outside_ / "Show.json"), pretty(project_named("Current")));
  EXPECT_FALSE(fs::exists(outside_ / "Show.tmp"));
  EXPECT_TRUE(switched().empty());
  EXPECT_EQ(dialogs_->shown()[0].file.default_name, "Current.json");
  EXPECT_EQ(logs_.lines_containing("menu: save as exported").size(), 1u);
  // Reading the name cell through the runtime confirms that Save As did not rename the open
  // project.
  EXPECT_EQ(*run(cells_.name->read()), "Current");
}

// A folder of the user's: the files beside the chosen one are theirs, "Show.tmp" included. The export
// goes through a temporary file of its own, which a failed rename does not leave behind.
TEST_F(ProjectActions, SaveAsTouchesNoFileButTheChosenOne) {
  const std::string users_tmp = "the user's own notes";
  const std::string previous = "the previous Show.json";
  struct Case {
    const char* what;
    bool chosen_is_a_folder;  // the rename over it fails
    std::string dialog;
  } cases[] = {
      {"over an existing file", false, ""},
      {"over a folder", true, "Save As / Failed to save file: Is a directory (os error 21)"},
  };
  // In both cases the user's Show.tmp keeps its content and no other file may appear. The folder
  // case also keeps the folder's inside file and shows the rename error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    testing::write_file(outside_ / "Show.tmp", users_tmp);
    if (c.chosen_is_a_folder) {
      testing::write_file(outside_ / "Show.json" / "inside", previous);
    } else {
      testing::write_file(outside_ / "Show.json", previous);
    }
    // A fresh FakeDialogs per case makes messages().back() and empty() see only this case.
    auto dialogs = std::make_shared<testing::FakeDialogs>(runtime_.executor());
    dialogs->answer_files({outside_ / "Show.json"});
    ProjectActionContext ctx = context();
    ctx.app.dialogs = dialogs;
    run(menu_save_as(std::move(ctx)));

    EXPECT_EQ(testing::read_file(outside_ / "Show.tmp"), users_tmp);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Show.json", "Show.tmp"}));
    if (c.chosen_is_a_folder) {
      EXPECT_EQ(testing::read_file(outside_ / "Show.json" / "inside"), previous);
      ASSERT_FALSE(dialogs->messages().empty());
      EXPECT_EQ(dialogs->messages().back(), c.dialog);
    } else {
      EXPECT_EQ(testing::read_file(outside_ / "Show.json"), pretty(project_named("Current")));
      EXPECT_TRUE(dialogs->messages().empty());
    }
  }
}

TEST_F(ProjectActions, SaveAsCancelledWritesAndLogsNothing) {
  dialogs_->answer_files({std::nullopt});
  run(menu_save_as(context()));
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_TRUE(logs_.lines_containing("menu: save as").empty());
}

TEST_F(ProjectActions, SaveAsIntoAReadOnlyFolderShowsTheSystemsText) {
  const fs::path locked = outside_ / "locked";
  fs::create_directories(locked);
  open_to_others(locked);
  // locked can be read and entered but is writable neither by its owner nor by others, so the
  // other user's export cannot create its file.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string text = save_as_as_other_user.run(other_user(), {(locked / "Show.json").string()});
  EXPECT_EQ(text, "Save As / Failed to save file: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(locked / "Show.json"));
}

TEST_F(ProjectActions, OpenRecentOfARemovedFileIsLoggedWithoutADialog) {
  // The switch itself reports the removed file. Open Recent only logs the error, with its text and
  // the ovrel target, and shows nothing.
  switch_failure_ = AppError::not_found("project 'Gone'");
  run(menu_switch_recent(context(), "Gone"));
  EXPECT_EQ(switched(), std::vector<std::string>{"Gone"});
  EXPECT_TRUE(dialogs_->shown().empty());
  auto lines = logs_.lines_containing("menu: switch project failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Not found: project 'Gone'"), std::string::npos);
  EXPECT_NE(lines[0].find(" ovrel: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ovrel::shell
