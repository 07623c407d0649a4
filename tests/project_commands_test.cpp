/*
 * Exercises the project commands (settings save and read, listing, create, delete, rename,
 * duplicate, switch and save-as) through a command fixture that starts the app over a temporary
 * data folder. Each test checks what a command leaves behind: the project files, the config.json
 * text and modification time, the in-memory settings, the open project and its controls, the
 * emitted events and the menu rebuilds. Failure cases compare the exact error text and then
 * confirm that nothing else changed. Several tests drive the state worker, the auto-save delay,
 * the REST client lock or a stalled fake Resolume to pin down the order of saves, swaps and
 * settings writes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/persistence.h"
#include "services/request_mutation.h"
#include "storage/persistence_files.h"
#include "storage/project_files.h"
#include "support/command_fixture.h"
#include "support/other_user.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Collapses a Result<void> into one comparable string, "ok" or the error's display text, so one
// EXPECT_EQ checks both success and the exact message.
std::string outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }

// Only the active project and the recent list are set; every other field keeps its default, which
// whole-config comparisons such as settings("Default", {"Default", "Alpha"}) rely on.
AppConfig settings(std::string active, Names recent = {}) {
  AppConfig config;
  config.active_project = std::move(active);
  config.recent_projects = std::move(recent);
  return config;
}

// Keeps the ids in their order, so tests check which controls are present and in what sequence
// without comparing every field.
Names ids_of(const std::vector<Control>& controls) {
  Names ids;
  for (const auto& c : controls) ids.push_back(c.id);
  return ids;
}

class ProjectCommands : public test::CommandFixture {
 protected:
  // Default (open, with one Control) and Alpha on disk; Default first in the recent list.
  void start_with_default_and_alpha(Names recent = {"Default"}, Options options = {}) {
    write_project("Default", {test::stored_control("d1", "Dee")});
    write_project("Alpha", {test::stored_control("a1", "Ay")});
    // Default's name is passed both in the settings and as the project to open, so the settings
    // and the open project agree from the start.
    start(settings("Default", std::move(recent)), "Default", options);
  }

  // Makes config.json unwritable: its temporary file's name is taken by a folder.
  void break_config_writes() { fs::create_directory(home_.data_dir() / "config.tmp"); }
};

TEST_F(ProjectCommands, SaveConfigWithOnlyAUrlWritesEveryKey) {
  start_with_default_and_alpha();
  // The written text below shows the defaults the unset fields carry: active project "Default",
  // version 1 and an empty recent list.
  AppConfig given;  // as the reader leaves an object holding only resolume_url
  given.resolume_url = "ws://10.0.0.5:8080/api/v1";
  // ASSERT rather than EXPECT, so the text comparison below runs only after a successful save.
  ASSERT_EQ(outcome(call(commands::save_config(ctx(), given))), "ok");
  EXPECT_EQ(config_text(), R"({
  "resolume_url": "ws://10.0.0.5:8080/api/v1",
  "active_project": "Default",
  "version": 1,
  "recent_projects": []
})");
  // The saved settings become the in-memory settings and are what get_config returns, while the
  // open project and the menu stay as they were.
  EXPECT_EQ(memory_config(), given);
  EXPECT_EQ(*call(commands::get_config(ctx())), given);
  EXPECT_EQ(open_name(), "Default");
  EXPECT_TRUE(host_->rebuilds().empty());
}

TEST_F(ProjectCommands, SaveConfigRefusesAnOpenProjectThatCouldNeverBeSaved) {
  start_with_default_and_alpha();
  const std::string before = config_text();
  const AppConfig in_memory = memory_config();
  // Each name fails a different validation rule, and every refusal must leave both the file text
  // and the in-memory settings untouched.
  struct Case {
    std::string active_project;
    std::string expected;
  } cases[] = {
      {"a/b", "Validation: Project name contains invalid characters"},
      {"", "Validation: Project name cannot be empty"},
      {" x", "Validation: Project name cannot have leading/trailing whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active_project);
    EXPECT_EQ(outcome(call(commands::save_config(ctx(), settings(c.active_project)))), c.expected);
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(memory_config(), in_memory);
  }
}

TEST_F(ProjectCommands, SaveConfigThatCannotBeWrittenKeepsTheSettings) {
  start_with_default_and_alpha();
  const AppConfig in_memory = memory_config();
  break_config_writes();
  // The folder named config.tmp makes the write fail, and the OS error text is passed through
  // unchanged.
  EXPECT_EQ(outcome(call(commands::save_config(ctx(), settings("Alpha")))), "IO: Is a directory (os error 21)");
  // The in-memory settings change only after the file is written; a failed write keeps the old
  // ones.
  EXPECT_EQ(memory_config(), in_memory);
}

TEST_F(ProjectCommands, ListingIgnoresOtherFiles) {
  start_with_default_and_alpha();
  // "Live.JSON" differs from the project suffix only by letter case and "noext" has no suffix;
  // neither appears in the listing below.
  testing::write_file(home_.projects_dir() / "Live.JSON", "{}");
  testing::write_file(home_.projects_dir() / "noext", "{}");
  Result<std::vector<ProjectInfo>> listed = call(commands::list_projects(ctx()));
  ASSERT_TRUE(listed.ok());
  // Only the open project is flagged true.
  EXPECT_EQ(*listed, (std::vector<ProjectInfo>{{"Alpha", false}, {"Default", true}}));
}

TEST_F(ProjectCommands, CreateRefusals) {
  start_with_default_and_alpha();
  // With its file gone, Default still counts as taken, because it is the open project.
  fs::remove(project_file("Default"));  // open, but not saved yet
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Alpha", "Validation: Project already exists: Alpha"},
      {"Default", "Validation: Project already exists: Default"},
      {"a/b", "Validation: Project name contains invalid characters"},
      {"", "Validation: Project name cannot be empty"},
  };
  // Alpha's bytes are kept to prove that the refused create of "Alpha" did not write over the
  // file.
  const std::string alpha = testing::read_file(project_file("Alpha"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(commands::create_project(ctx(), c.name))), c.expected);
  }
  EXPECT_EQ(testing::read_file(project_file("Alpha")), alpha);
  // No refusal wrote a file, not even one for the open Default whose file was removed.
  EXPECT_EQ(files_in_projects(), (Names{"Alpha.json"}));
  EXPECT_TRUE(host_->rebuilds().empty());

  // A created project starts with one control named "Colorize", stays closed, leaves the recent
  // list alone and causes exactly one menu rebuild.
  ASSERT_EQ(outcome(call(commands::create_project(ctx(), "Gig"))), "ok");
  auto gig = stored_project("Gig");
  ASSERT_TRUE(gig);
  ASSERT_EQ(gig->controls.size(), 1u);
  EXPECT_EQ(gig->controls[0].name, "Colorize");
  EXPECT_EQ(open_name(), "Default");
  EXPECT_EQ(memory_config().recent_projects, (Names{"Default"}));
  EXPECT_EQ(host_->rebuilds().size(), 1u);
}

TEST_F(ProjectCommands, DeletingTheOpenProjectSwitchesAwayFirst) {
  start_with_default_and_alpha();
  // Deleting the open project first switches to the remaining one, Alpha, and only then removes
  // Default's file.
  ASSERT_EQ(outcome(call(commands::delete_project(ctx(), "Default"))), "ok");
  EXPECT_EQ(open_name(), "Alpha");
  EXPECT_EQ(ids_of(open_controls()), (Names{"a1"}));
  EXPECT_FALSE(fs::exists(project_file("Default")));
  EXPECT_EQ(switch_events(), (Names{R"("Alpha")"}));
  const AppConfig config = memory_config();
  EXPECT_EQ(config.active_project, "Alpha");
  EXPECT_EQ(config.recent_projects, (Names{"Alpha"}));  // Default pruned after the switch put Alpha first
  // The settings file on disk holds the same settings as memory after the delete.
  EXPECT_EQ(parse_app_config_json(config_text()).value(), config);
  ASSERT_FALSE(host_->rebuilds().empty());
  // Each rebuild record is compared with an event count; equality means the last rebuild came
  // after every event, the switch event included.
  EXPECT_EQ(host_->rebuilds().back(), events_->events().size());
}

TEST_F(ProjectCommands, DeleteRefusals) {
  write_project("Default", {});
  start(settings("Default"), "Default");
  // With only one project on disk, deleting it is refused and its file stays.
  EXPECT_EQ(outcome(call(commands::delete_project(ctx(), "Default"))), "Cannot delete the only project");
  EXPECT_TRUE(fs::exists(project_file("Default")));
  // A missing name is reported as not found, and an invalid name fails validation; none of these
  // refusals emits a switch event.
  EXPECT_EQ(outcome(call(commands::delete_project(ctx(), "Gig"))), "Not found: Project not found: Gig");
  EXPECT_EQ(outcome(call(commands::delete_project(ctx(), "a/b"))), "Validation: Project name contains invalid characters");
  EXPECT_TRUE(switch_events().empty());
}

TEST_F(ProjectCommands, DeletingAnUnlistedProjectLeavesTheSettingsFileAlone) {
  start_with_default_and_alpha();
  // Alpha is not in the recent list, so deleting it must not rewrite config.json, which the
  // unchanged modification time proves.
  const auto written_at = fs::last_write_time(home_.data_dir() / "config.json");
  const std::string before = config_text();
  ASSERT_EQ(outcome(call(commands::delete_project(ctx(), "Alpha"))), "ok");
  EXPECT_FALSE(fs::exists(project_file("Alpha")));
  EXPECT_EQ(config_text(), before);
  EXPECT_EQ(fs::last_write_time(home_.data_dir() / "config.json"), written_at);
}

TEST_F(ProjectCommands, RenameRefusals) {
  start_with_default_and_alpha();
  fs::remove(project_file("Default"));  // open, not saved yet
  struct Case {
    std::string old_name;
    std::string new_name;
    std::string expected;
  } cases[] = {
      {"Alpha", "Alpha", "Validation: Project already exists: Alpha"},
      {"Alpha", "Default", "Validation: Project already exists: Default"},
      {"Gig", "Show", "Not found: Project not found: Gig"},
      {"Alpha", "a/b", "Validation: Project name contains invalid characters"},
      {"a/b", "Show", "Validation: Project name contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_name + " -> " + c.new_name);
    EXPECT_EQ(outcome(call(commands::rename_project(ctx(), c.old_name, c.new_name))), c.expected);
  }
  // No refused rename wrote a file or rebuilt the menu.
  EXPECT_EQ(files_in_projects(), (Names{"Alpha.json"}));
  EXPECT_TRUE(host_->rebuilds().empty());
}

TEST_F(ProjectCommands, RenamingAClosedProjectCopiesItsFileAndMovesItsRecentEntryFirst) {
  // Starting recent list {"Default", "Alpha", "Zed"}: the rename drops Alpha and puts Beta first,
  // giving {"Beta", "Default", "Zed"}.
  start_with_default_and_alpha({"Default", "Alpha", "Zed"});
  const Project alpha = stored_project("Alpha").value();
  ASSERT_EQ(outcome(call(commands::rename_project(ctx(), "Alpha", "Beta"))), "ok");
  EXPECT_FALSE(fs::exists(project_file("Alpha")));
  Project beta = stored_project("Beta").value();
  EXPECT_EQ(beta.name, "Beta");
  // With the name put back, the stored copy must equal the original field for field.
  beta.name = "Alpha";
  EXPECT_EQ(beta, alpha);  // statuses as stored, not reset
  EXPECT_EQ(memory_config().recent_projects, (Names{"Beta", "Default", "Zed"}));
  EXPECT_EQ(parse_app_config_json(config_text())->recent_projects, (Names{"Beta", "Default", "Zed"}));
  EXPECT_EQ(open_name(), "Default");
  // The closed project stays closed, and the rename rebuilds the menu once.
  EXPECT_EQ(host_->rebuilds().size(), 1u);
}

TEST_F(ProjectCommands, RenamingTheOpenProjectTakesUnsavedEditsAlongAndLeavesNoGhost) {
  // The 30-second auto-save delay keeps the edit below in memory only while the rename runs.
  start_with_default_and_alpha({"Default"}, Options{.autosave_delay = std::chrono::seconds(30)});
  // An edit the auto-save has not written yet: the worker requested a save, the delay is running.
  Result<CreateControlResult> created = run([](CommandContext c) -> boost::asio::awaitable<Result<CreateControlResult>> {
    mutation::CreateControl message;
    message.name = "Late";
    message.effect_uri = "effect:///video/Blur";
    // The control is created through the state worker's mutation channel, and its answer is
    // awaited so the edit is in place before the rename starts.
    Result<CreateControlResult> answer = co_await request_mutation(c.services->mutation_tx, std::move(message));
    co_return answer;
  }(ctx()));
  ASSERT_TRUE(created.ok());

  ASSERT_EQ(outcome(call(commands::rename_project(ctx(), "Default", "Show"))), "ok");
  EXPECT_EQ(*call(commands::get_active_project(ctx())), "Show");
  // Renaming the open project is not a switch, so no project-switched event is sent.
  EXPECT_TRUE(switch_events().empty());
  // Show's file already holds the unsaved "Late" control after d1, so the rename writes the
  // current in-memory state rather than copying the old file.
  EXPECT_EQ(ids_of(stored_project("Show")->controls), (Names{"d1", created->control.id}));
  EXPECT_EQ(memory_config().active_project, "Show");
  EXPECT_EQ(memory_config().recent_projects, (Names{"Show"}));

  // Running the pending auto-save afterwards must write under the new name only, so no
  // Default.json reappears.
  flush_autosave();
  EXPECT_EQ(files_in_projects(), (Names{"Alpha.json", "Show.json"}));
}

TEST_F(ProjectCommands, DuplicateKeepsEverythingButTheName) {
  start_with_default_and_alpha();
  ASSERT_EQ(outcome(call(commands::duplicate_project(ctx(), "Alpha", "Copy"))), "ok");
  Project copy = stored_project("Copy").value();
  EXPECT_EQ(copy.name, "Copy");
  copy.name = "Alpha";
  // Apart from the name, the copy equals the stored source; the open project and the recent list
  // are untouched.
  EXPECT_EQ(copy, stored_project("Alpha").value());
  EXPECT_EQ(open_name(), "Default");
  EXPECT_EQ(memory_config().recent_projects, (Names{"Default"}));

  // With its file removed, Default is still taken because it is open.
  fs::remove(project_file("Default"));  // open, not saved yet
  EXPECT_EQ(outcome(call(commands::duplicate_project(ctx(), "Alpha", "Default"))),
            "Validation: Project already exists: Default");
  EXPECT_EQ(outcome(call(commands::duplicate_project(ctx(), "Alpha", "Copy"))), "Validation: Project already exists: Copy");
  EXPECT_EQ(outcome(call(commands::duplicate_project(ctx(), "Gig", "New"))), "Not found: Project not found: Gig");
  // A source that is not valid JSON fails with the parser's message, so duplicate reads and parses
  // the source file rather than copying its bytes.
  testing::write_file(project_file("Broken"), "{");
  EXPECT_EQ(outcome(call(commands::duplicate_project(ctx(), "Broken", "New"))),
            "Serialization: EOF while parsing an object at line 1 column 1");
  // Only the successful "Copy" added a file; none of the failed duplicates wrote "New" or
  // "Default".
  EXPECT_EQ(files_in_projects(), (Names{"Alpha.json", "Broken.json", "Copy.json"}));
}

// The open project's file could not be read at start and could not be kept aside either: leaving it by a
// switch or renaming it keeps that file exactly as found.
TEST_F(ProjectCommands, AFileLeftAsFoundAtStartSurvivesSwitchAndRename) {
  // Text that cannot parse as a project, so any save over it would show as changed bytes.
  const std::string unreadable = "{ half a project";
  start_with_default_and_alpha();
  testing::write_file(project_file("Default"), unreadable);
  // After protect("Default"), switching away leaves the unreadable bytes in place instead of
  // saving the open project over them.
  project_.protected_files->protect("Default");
  ASSERT_EQ(outcome(call(commands::switch_project(ctx(), "Alpha"))), "ok");
  EXPECT_EQ(testing::read_file(project_file("Default")), unreadable);

  // Alpha is the open project after the switch, so this protects the file of the project being
  // renamed.
  testing::write_file(project_file("Alpha"), unreadable);
  project_.protected_files->protect("Alpha");
  ASSERT_EQ(outcome(call(commands::rename_project(ctx(), "Alpha", "Show"))), "ok");
  EXPECT_EQ(testing::read_file(project_file("Alpha")), unreadable);
  // The rename still writes the new file, while the protected old file keeps its bytes.
  EXPECT_TRUE(stored_project("Show").has_value());
}

TEST_F(ProjectCommands, SwitchingToTheOpenNameDoesNothing) {
  start_with_default_and_alpha();
  // Default's file is removed first, so a save during the switch would make it reappear.
  fs::remove(project_file("Default"));
  ASSERT_EQ(outcome(call(commands::switch_project(ctx(), "Default"))), "ok");
  EXPECT_FALSE(fs::exists(project_file("Default")));
  // No events and no menu rebuild: switching to the open name does nothing at all.
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(host_->rebuilds().empty());
}

TEST_F(ProjectCommands, SwitchLoadsTheFileUnderItsOwnNameWithLinksMissing) {
  write_project("Default", {test::stored_control("d1", "Dee")});
  // The name stored inside the file differs from the file's name, to show which one the switch
  // uses.
  Project other{.name = "Inner name", .controls = {test::stored_control("o1", "Oh")}};
  testing::write_file(project_file("Other"), project_to_pretty_json(other).value());
  start(settings("Default"), "Default");

  ASSERT_EQ(outcome(call(commands::switch_project(ctx(), "Other"))), "ok");
  // The open name comes from the file name, not from the name stored inside the file.
  EXPECT_EQ(open_name(), "Other");
  const auto controls = open_controls();
  ASSERT_EQ(ids_of(controls), (Names{"o1"}));
  // Every target of the loaded control is marked EffectMissing right after the switch.
  for (const auto& target : controls[0].targets) EXPECT_EQ(target.status, ControlTargetStatus::EffectMissing);
  EXPECT_EQ(memory_config().active_project, "Other");
  EXPECT_EQ(*parse_app_config_json(config_text()), memory_config());

  // The event first, then the menu, which is rebuilt after it.
  const auto events = events_->events();
  // At least two events are needed before indexing from the end.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "ovrel:controls-synced");
  EXPECT_EQ(events.back().name, "ovrel:project-switched");
  EXPECT_EQ(events.back().payload, R"("Other")");
  // Exactly one rebuild, taken when the event list had reached its final size.
  EXPECT_EQ(host_->rebuilds(), (std::vector<std::size_t>{events.size()}));
}

TEST_F(ProjectCommands, SwitchFailures) {
  start_with_default_and_alpha({"Default", "Gig", "Alpha"});
  struct Case {
    std::string name;
    std::string expected;
    Names recent_after;
    std::size_t rebuilds_after;
  } cases[] = {
      {"Gig", "Not found: project 'Gig'", {"Default", "Alpha"}, 1},
      {"Gig", "Not found: project 'Gig'", {"Default", "Alpha"}, 1},  // no longer listed: no rebuild
      {" x", "Validation: Project name cannot have leading/trailing whitespace", {"Default", "Alpha"}, 1},
      {"Broken", "Serialization: EOF while parsing an object at line 1 column 1", {"Default", "Alpha"}, 1},
  };
  // "{" is not valid JSON, so switching to Broken fails while parsing.
  testing::write_file(project_file("Broken"), "{");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so the check below shows that every attempt, failed ones included,
    // writes the open project.
    fs::remove(project_file("Default"));
    EXPECT_EQ(outcome(call(commands::switch_project(ctx(), c.name))), c.expected);
    EXPECT_TRUE(fs::exists(project_file("Default")));  // the open project was saved first
    EXPECT_EQ(open_name(), "Default");
    EXPECT_EQ(memory_config().active_project, "Default");
    EXPECT_EQ(memory_config().recent_projects, c.recent_after);
    // The settings file always matches memory, including after the prune of Gig.
    EXPECT_EQ(parse_app_config_json(config_text()).value(), memory_config());
    EXPECT_EQ(host_->rebuilds().size(), c.rebuilds_after);
  }

  // The worker gone: the open project was saved, nothing else changed.
  const std::string settings_before = config_text();
  // With the worker stopped, the switch still saves the open project, then fails when it tries to
  // reach the worker.
  stop_worker();
  fs::remove(project_file("Default"));
  EXPECT_EQ(outcome(call(commands::switch_project(ctx(), "Alpha"))), "Internal: state worker channel closed");
  EXPECT_TRUE(fs::exists(project_file("Default")));
  EXPECT_EQ(open_name(), "Default");
  // The settings text is unchanged and no switch event is sent, so nothing past the save took
  // effect.
  EXPECT_EQ(config_text(), settings_before);
  EXPECT_EQ(memory_config().active_project, "Default");
  EXPECT_TRUE(switch_events().empty());
}

TEST_F(ProjectCommands, RecentListOrder) {
  // Each name gets an empty project file so every switch below can load it.
  for (const char* name : {"Default", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}) write_project(name, {});
  start(settings("Default"), "Default");
  for (const char* name : {"A", "B", "C", "B"}) ASSERT_EQ(outcome(call(commands::switch_project(ctx(), name))), "ok");
  // Switching A, B, C, then B again gives B, C, A: a revisited name moves to the front without a
  // duplicate entry, and Default, absent from the starting list, is never added.
  EXPECT_EQ(memory_config().recent_projects, (Names{"B", "C", "A"}));
  for (const char* name : {"D", "E", "F", "G", "H", "I", "J", "K"}) {
    ASSERT_EQ(outcome(call(commands::switch_project(ctx(), name))), "ok");
  }
  // Eight more switches would make eleven entries; the oldest, A, falls off, leaving ten.
  EXPECT_EQ(memory_config().recent_projects, (Names{"K", "J", "I", "H", "G", "F", "E", "D", "B", "C"}));
  EXPECT_EQ(switch_events().back(), R"("K")");
}

TEST_F(ProjectCommands, UnwritableSettingsAreAWarningOnly) {
  // The cases run in order on shared state: Alpha, Default, Gig after the switch; Beta, Default,
  // Gig after the rename; Gamma, Beta, Default, Gig after save-as; and Gamma, Beta, Default once
  // the failed switch prunes Gig.
  start_with_default_and_alpha({"Default", "Gig"});
  break_config_writes();
  struct Case {
    const char* what;
    std::function<Result<void>()> act;
    std::string answer;
    std::string warning;
  } cases[] = {
      {"switch", [&] { return call(commands::switch_project(ctx(), "Alpha")); }, "ok",
       "cmd: failed to save config after project switch"},
      {"rename of the open project", [&] { return call(commands::rename_project(ctx(), "Alpha", "Beta")); }, "ok",
       "cmd: failed to save config after rename"},
      {"save-as", [&] { return call(commands::save_as_project(ctx(), "Gamma")); }, "ok",
       "cmd: failed to save config after save-as"},
      {"prune of a missing project", [&] { return call(commands::switch_project(ctx(), "Gig")); },
       "Not found: project 'Gig'", "cmd: failed to save config after recent prune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so each case counts only the warning it caused.
    logs_.clear();
    EXPECT_EQ(outcome(c.act()), c.answer);
    const auto lines = logs_.lines_containing(c.warning);
    // Exactly one warning line per case, written at WARN level by the persistence commands and
    // carrying the OS error text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN ovrel::commands::persistence: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Is a directory"), std::string::npos) << lines[0];
  }
  // Every command took effect in memory although no settings write succeeded.
  EXPECT_EQ(open_name(), "Gamma");
  EXPECT_EQ(memory_config().active_project, "Gamma");
  EXPECT_EQ(memory_config().recent_projects, (Names{"Gamma", "Beta", "Default"}));
}

TEST_F(ProjectCommands, SaveAs) {
  start_with_default_and_alpha();
  const std::string saved_default = testing::read_file(project_file("Default"));
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Default", "Project already exists: Default"},
      {"Alpha", "Project already exists: Alpha"},
      {"", "Validation: Project name cannot be empty"},
      {"a/b", "Validation: Project name contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(call(commands::save_as_project(ctx(), c.name))), c.expected);
  }
  // No refused save-as wrote a file.
  EXPECT_EQ(files_in_projects(), (Names{"Alpha.json", "Default.json"}));

  // Save-as opens the new name with the same controls, emits a switch event and puts Encore before
  // Default in the recent list.
  ASSERT_EQ(outcome(call(commands::save_as_project(ctx(), "Encore"))), "ok");
  EXPECT_EQ(*call(commands::get_active_project(ctx())), "Encore");
  EXPECT_EQ(ids_of(stored_project("Encore")->controls), (Names{"d1"}));
  EXPECT_EQ(ids_of(open_controls()), (Names{"d1"}));
  EXPECT_EQ(switch_events(), (Names{R"("Encore")"}));
  EXPECT_EQ(memory_config().recent_projects, (Names{"Encore", "Default"}));
  Result<std::vector<ProjectInfo>> listed = call(commands::list_projects(ctx()));
  EXPECT_EQ(*listed, (std::vector<ProjectInfo>{{"Alpha", false}, {"Default", false}, {"Encore", true}}));
  // After the auto-save runs, Default's file keeps the bytes it had before, so the save goes to
  // Encore only.
  flush_autosave();
  EXPECT_EQ(testing::read_file(project_file("Default")), saved_default);
}

TEST_F(ProjectCommands, EditsBetweenTheSwitchsSaveAndTheSwapStayWithTheOldProject) {
  write_project("Alpha", {test::stored_control("a1", "Ay")});
  // Default has no file at the start, so the first Default.json to appear is the one the switch
  // writes.
  start(settings("Default"), "Default", Options{.autosave_delay = std::chrono::seconds(30)});
  // The worker is held on a refresh whose composition read waits for the REST client; behind it in the
  // queue, an edit that the switch's save cannot see yet.
  auto rest_busy = run([](SharedRestClient rest) -> boost::asio::awaitable<runtime::AsyncRwLock<RestClient>::WriteGuard> {
    auto guard = co_await rest->write();
    co_return guard;
  }(services_->rest_client));
  // Each oneshot is a pair: the first half goes into the mutation as its reply, and the second
  // half is kept here to receive it.
  auto refresh_reply = runtime::make_oneshot<Result<std::vector<Control>>>();
  auto create_reply = runtime::make_oneshot<Result<CreateControlResult>>();
  mutation::RefreshComposition refresh;
  refresh.reply.emplace(std::move(refresh_reply.first));
  mutation::CreateControl create;
  create.name = "Late";
  create.effect_uri = "effect:///video/Blur";
  create.reply.emplace(std::move(create_reply.first));
  // The refresh is sent first and the create after it, so the create waits behind the stalled
  // refresh.
  run([](MutationSender tx, StateMutation first, StateMutation second) -> boost::asio::awaitable<void> {
    co_await tx.send(std::move(first));
    co_await tx.send(std::move(second));
  }(services_->mutation_tx, StateMutation{std::move(refresh)}, StateMutation{std::move(create)}));

  auto switching = runtime::spawn(runtime_.executor(), [c = ctx()] { return commands::switch_project(c, "Alpha"); });
  // Waits until the switch has saved Default, which happens while the worker is still held.
  ASSERT_TRUE(run(test::eventually([&] { return fs::exists(project_file("Default")); })));
  EXPECT_TRUE(stored_project("Default")->controls.empty());  // what the switch saw
  // Releasing the guard lets the refresh finish; the queued create runs next, before the switch's
  // swap.
  rest_busy.unlock();

  auto switched = run(switching.join());
  ASSERT_TRUE(switched.ok() && switched->ok());
  auto created = run(create_reply.second.receive());
  ASSERT_TRUE(created && created->ok());
  (void)run(refresh_reply.second.receive());

  // The late control lands in Default's file, not in the newly open Alpha, and Alpha's file keeps
  // only a1 after the auto-save.
  EXPECT_EQ(ids_of(stored_project("Default")->controls), (Names{(*created)->control.id}));
  EXPECT_EQ(ids_of(open_controls()), (Names{"a1"}));
  flush_autosave();
  EXPECT_EQ(ids_of(stored_project("Alpha")->controls), (Names{"a1"}));
}

TEST_F(ProjectCommands, ConcurrentSwitchesAgreeOnOneProject) {
  // Each project's single control id is its name plus "-1", so the open controls show which file
  // was loaded last.
  for (const char* name : {"Default", "A", "B", "C"}) write_project(name, {test::stored_control(std::string(name) + "-1", name)});
  start(settings("Default"), "Default");
  for (int round = 0; round < 10; ++round) {
    std::vector<runtime::TaskHandle<Result<void>>> switches;
    for (const char* name : {"A", "B", "C"}) {
      switches.push_back(runtime::spawn(runtime_.executor(), [c = ctx(), n = std::string(name)] {
        return commands::switch_project(c, n);
      }));
    }
    for (auto& s : switches) {
      auto done = run(s.join());
      ASSERT_TRUE(done.ok() && done->ok());
    }
    // Whichever switch finished last, the open name, the settings, the recent list's head, the
    // last event and the loaded controls must all agree.
    const std::string open = open_name();
    EXPECT_EQ(memory_config().active_project, open);
    EXPECT_EQ(memory_config().recent_projects.front(), open);
    EXPECT_EQ(switch_events().back(), "\"" + open + "\"");
    EXPECT_EQ(ids_of(open_controls()), (Names{open + "-1"}));
  }
}

// Asks whether "Gig" is there and writes it as a new project; gives both outcomes.
const testing::AsOtherUser ask_and_write_gig{"ProjectCommands.ask_and_write_gig", [](const std::vector<std::string>&) {
  // Both blocking calls run in a child process under another user id, and their outcomes come back
  // joined by "|".
  auto presence = persistence::blocking::project_file_presence("Gig");
  // "answered" means the presence question succeeded, whatever it said; otherwise its error text
  // is recorded.
  std::string out = presence ? "answered|" : presence.error().display() + "|";
  out += outcome(persistence::blocking::write_new_project_file(Project{.name = "Gig"}));
  return out;
}};

// A name whose presence cannot even be asked is neither free nor taken: the question's failure is the
// answer, and nothing is written over the file.
TEST_F(ProjectCommands, AFailedExistenceQuestionNeverOverwrites) {
  // Running the child as another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  write_project("Gig", {test::stored_control("g1", "Gee")});
  const std::string before = testing::read_file(project_file("Gig"));
  // Every folder from projects_dir up to home, home included, gets read and execute for others, so
  // the child can reach the projects folder.
  for (fs::path p = home_.projects_dir(); p != home_.home().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
  }
  // Others may write to the folder but not look names up in it.
  fs::permissions(home_.projects_dir(), fs::perms::owner_all | fs::perms::others_write | fs::perms::others_read);
  // Without execute permission on the folder, the child cannot look up "Gig", so the presence
  // question fails.
  const std::string text = ask_and_write_gig.run(testing::kNobodyUid);
  // Both the question and the write fail with permission denied: the failed question is never
  // taken as "not present", so the write does not go ahead.
  EXPECT_EQ(text, "IO: Permission denied (os error 13)|IO: Permission denied (os error 13)");
  // Owner access is restored before the file is read back.
  fs::permissions(home_.projects_dir(), fs::perms::owner_all);
  EXPECT_EQ(testing::read_file(project_file("Gig")), before);
}

// The projects folder replaced by a file: every question about a name in it fails with "not a folder",
// which each command answers as it is, never as a name taken or missing.
TEST_F(ProjectCommands, AnExistenceQuestionThatFailsAnswersItsError) {
  start_with_default_and_alpha();
  fs::remove_all(home_.projects_dir());
  // A plain file now stands at the projects folder's path.
  testing::write_file(home_.projects_dir(), "a file where the folder was");
  const std::string not_a_folder = "IO: Not a directory (os error 20)";
  struct Case {
    const char* what;
    std::function<Result<void>()> act;
  } cases[] = {
      {"create", [&] { return call(commands::create_project(ctx(), "Gig")); }},
      {"rename of a closed project", [&] { return call(commands::rename_project(ctx(), "Alpha", "Beta")); }},
      {"rename of the open project", [&] { return call(commands::rename_project(ctx(), "Default", "Beta")); }},
      {"duplicate", [&] { return call(commands::duplicate_project(ctx(), "Alpha", "Beta")); }},
      {"save-as", [&] { return call(commands::save_as_project(ctx(), "Beta")); }},
      {"switch", [&] { return call(commands::switch_project(ctx(), "Alpha")); }},
  };
  // None of the cases below may write the settings.
  const std::string settings_before = config_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each command answers with the exact not-a-folder error, never "already exists" or "not
    // found".
    EXPECT_EQ(outcome(c.act()), not_a_folder);
  }
  EXPECT_EQ(config_text(), settings_before);
  EXPECT_EQ(open_name(), "Default");
}

// 64 emoji are 64 characters but 256 bytes: "{name}.json" would not fit in a file name. Such a name is
// refused before any file or setting is touched; 100 two-byte characters are fine.
TEST_F(ProjectCommands, NamesAreMeasuredByTheFilesTheyBecome) {
  start_with_default_and_alpha();
  std::string emoji, e_acute, e_grave, e_circumflex;
  // Each U+1F600 is four UTF-8 bytes: 64 × 4 = 256 bytes, or 261 with ".json".
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";
  for (int i = 0; i < 100; ++i) {
    // Each accented letter is two UTF-8 bytes: 100 × 2 = 200 bytes, or 205 with ".json".
    e_acute += "\u00E9";
    e_grave += "\u00E8";
    e_circumflex += "\u00EA";
  }
  // The refusal still names the 100-character limit, though the 64-character name fails on its
  // bytes.
  const std::string too_long = "Validation: Project name is too long (max 100 characters)";
  struct Refusal {
    const char* what;
    std::function<Result<void>()> act;
  } refusals[] = {
      {"create", [&] { return call(commands::create_project(ctx(), emoji)); }},
      {"rename of a closed project", [&] { return call(commands::rename_project(ctx(), "Alpha", emoji)); }},
      {"rename of the open project", [&] { return call(commands::rename_project(ctx(), "Default", emoji)); }},
      {"duplicate", [&] { return call(commands::duplicate_project(ctx(), "Alpha", emoji)); }},
      {"save-as", [&] { return call(commands::save_as_project(ctx(), emoji)); }},
      {"save_config", [&] { return call(commands::save_config(ctx(), settings(emoji))); }},
      {"switch", [&] { return call(commands::switch_project(ctx(), emoji)); }},
  };
  const std::string settings_before = config_text();
  const AppConfig memory_before = memory_config();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    // Each refusal comes before any write: the files, the settings text, the in-memory settings
    // and the open project are all unchanged.
    EXPECT_EQ(outcome(c.act()), too_long);
    EXPECT_EQ(files_in_projects(), (Names{"Alpha.json", "Default.json"}));
    EXPECT_EQ(config_text(), settings_before);
    EXPECT_EQ(memory_config(), memory_before);
    EXPECT_EQ(open_name(), "Default");
  }

  struct Accepted {
    const char* what;
    std::function<Result<void>()> act;
    std::string saved;
  } accepted[] = {
      {"create", [&] { return call(commands::create_project(ctx(), e_acute)); }, e_acute},
      {"switch", [&] { return call(commands::switch_project(ctx(), e_acute)); }, e_acute},
      {"rename of the open project", [&] { return call(commands::rename_project(ctx(), e_acute, e_grave)); }, e_grave},
      {"save-as", [&] { return call(commands::save_as_project(ctx(), e_circumflex)); }, e_circumflex},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.act()), "ok");
    EXPECT_TRUE(stored_project(c.saved).has_value());
  }
  EXPECT_EQ(open_name(), e_circumflex);
  // The last name reaches config.json, so names of 200 bytes are written to the settings too.
  EXPECT_EQ(parse_app_config_json(config_text())->active_project, e_circumflex);
}

// The settings' lock is not held while a switch waits for Resolume: they answer before the switch ends.
TEST_F(ProjectCommands, SettingsAnswerWhileASwitchWaitsForResolume) {
  start_with_default_and_alpha();
  // Connected, and with every REST request stalled, the switch's re-link cannot finish.
  set_connected();
  fake_.clear_records();
  const testing::RequestPredicate any = [](const testing::RecordedRequest&) { return true; };
  fake_.stall_rest(true, any);
  // The order list is guarded by a mutex because the coroutines and the test thread all touch it.
  auto order = std::make_shared<std::vector<std::string>>();
  auto order_mutex = std::make_shared<std::mutex>();
  const auto note = [order, order_mutex](std::string what) {
    std::lock_guard lock(*order_mutex);
    order->push_back(std::move(what));
  };
  const auto noted = [order, order_mutex] {
    std::lock_guard lock(*order_mutex);
    return *order;
  };
  auto switching = runtime::spawn(runtime_.executor(), [c = ctx(), note]() -> boost::asio::awaitable<Result<void>> {
    Result<void> switched = co_await commands::switch_project(c, "Alpha");
    note("switch");
    co_return switched;
  });
  // The switch is inside the worker's re-link, whose read the fake holds.
  ASSERT_TRUE(fake_.wait_for_request(any));
  auto reading = runtime::spawn(runtime_.executor(), [c = ctx(), note]() -> boost::asio::awaitable<Result<AppConfig>> {
    Result<AppConfig> config = co_await commands::get_config(c);
    note("get_config");
    co_return config;
  });
  // If the switch held the settings lock, get_config would block until the stall ended and nothing
  // would be noted here.
  const bool answered = run(test::eventually([&] { return !noted().empty(); }));
  // The stall is lifted before the assertion, so the switch can finish even when the check fails.
  fake_.stall_rest(false, any);
  ASSERT_TRUE(answered);
  auto switched = run(switching.join());
  auto read = run(reading.join());
  EXPECT_EQ(noted(), (Names{"get_config", "switch"}));
  ASSERT_TRUE(switched.ok() && switched->ok());
  ASSERT_TRUE(read.ok() && read->ok());
  // The read happened before the switch committed, so it still sees Default.
  EXPECT_EQ((*read)->active_project, "Default");
  EXPECT_EQ(memory_config().active_project, "Alpha");
}

// A switch that fails writes no settings: config.json keeps its bytes and its modification time.
TEST_F(ProjectCommands, AFailedSwitchLeavesTheSettingsFileAlone) {
  start_with_default_and_alpha({"Default"});
  testing::write_file(project_file("Broken"), "{");
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";
  const fs::path config_file = home_.data_dir() / "config.json";
  // Moved a day back, so any rewrite, even one with identical bytes, changes the time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(config_file, long_ago);
  const std::string before = config_text();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string name;
    std::string expected;
  } cases[] = {
      {"missing file", [] {}, "Gig", "Not found: project 'Gig'"},
      {"invalid name", [] {}, " x", "Validation: Project name cannot have leading/trailing whitespace"},
      {"name too long for a file", [] {}, emoji, "Validation: Project name is too long (max 100 characters)"},
      {"unreadable file", [] {}, "Broken", "Serialization: EOF while parsing an object at line 1 column 1"},
      {"open project cannot be saved", [&] { fs::create_directory(home_.projects_dir() / "Default.tmp"); }, "Alpha",
       "IO: Is a directory (os error 21)"},
      {"worker gone", [&] {
         // The cases share state: the folder is removed so this case fails only at the stopped
         // worker.
         fs::remove(home_.projects_dir() / "Default.tmp");
         stop_worker();
       }, "Alpha", "Internal: state worker channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    EXPECT_EQ(outcome(call(commands::switch_project(ctx(), c.name))), c.expected);
    EXPECT_EQ(config_text(), before);
    EXPECT_EQ(fs::last_write_time(config_file), long_ago);
    EXPECT_EQ(memory_config().active_project, "Default");
    EXPECT_EQ(open_name(), "Default");
  }
}

// The old file of a rename that cannot be removed stays named by the settings, in memory and on disk; the
// new file stays written.
TEST_F(ProjectCommands, ARenameWhoseOldFileCannotGoKeepsTheSettings) {
  start_with_default_and_alpha({"Default", "Alpha"});
  fs::remove(project_file("Default"));
  // Default.json becomes a non-empty folder, so removing the old name fails with "Directory not
  // empty" after Show has been written.
  fs::create_directories(project_file("Default") / "inside");
  const std::string before = config_text();
  EXPECT_EQ(outcome(call(commands::rename_project(ctx(), "Default", "Show"))), "IO: Directory not empty (os error 39)");
  EXPECT_TRUE(stored_project("Show").has_value());
  EXPECT_EQ(open_name(), "Default");
  // The settings still name Default, in memory and on disk, and no menu rebuild happens.
  EXPECT_EQ(memory_config(), settings("Default", {"Default", "Alpha"}));
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(host_->rebuilds().empty());
}

}  // namespace
}  // namespace ovrel
