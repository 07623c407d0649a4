#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/controls.h"
#include "commands/persistence.h"
#include "support/command_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr int kRounds = 200;

std::set<std::string> ids_in(const std::optional<Project>& project) {
  std::set<std::string> ids;
  if (project) {
    for (const auto& c : project->controls) ids.insert(c.id);
  }
  return ids;
}

// Control edits race a switch between two projects, or a rename of the open one, against a slow
// composition read (the switch re-links while connected) and a slow auto-save. After every round, with
// the auto-save flushed, each file holds only its own project's Controls, no file is left under an old
// name, and the open project, the settings and the last switch event name the same project.
class ProjectSwitchStress : public test::CommandFixture {};

TEST_F(ProjectSwitchStress, EditsNeverLandInTheWrongFileOrAGhost) {
  std::vector<Control> seeds_a, seeds_b;
  for (int i = 0; i < 3; ++i) {
    seeds_a.push_back(test::stored_control("A-seed-" + std::to_string(i), "a"));
    seeds_b.push_back(test::stored_control("B-seed-" + std::to_string(i), "b"));
  }
  write_project("A", seeds_a);
  write_project("B", seeds_b);
  fake_.set_rest_delay(2ms);
  start(AppConfig{.active_project = "A"}, "A", Options{.autosave_delay = 1ms, .slow_autosave = 3ms});
  set_connected();

  // Which seeds belong to which file, following the projects through their renames.
  struct Tracked {
    std::string name;
    std::string seed_prefix;
  };
  Tracked open{"A", "A-seed-"}, closed{"B", "B-seed-"};
  std::vector<std::string> created;
  std::set<std::string> deleted;
  std::mt19937 random(19);
  int renames = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool switching = round % 2 == 0;
    const CommandContext c = ctx();

    auto create = runtime::spawn(runtime_.executor(), [c, round] {
      return commands::create_control(c, "c" + std::to_string(round), "effect:///video/Blur", std::nullopt);
    });
    std::optional<runtime::TaskHandle<Result<void>>> rename, remove;
    if (!created.empty()) {
      const std::string target = created[random() % created.size()];
      rename.emplace(runtime::spawn(runtime_.executor(), [c, target, round] {
        return commands::rename_target(c, target, "r" + std::to_string(round));
      }));
    }
    std::string removing;
    if (created.size() > 3 && round % 3 == 0) {
      removing = created[random() % created.size()];
      remove.emplace(runtime::spawn(runtime_.executor(), [c, removing] { return commands::delete_control(c, removing); }));
    }
    const std::string next_name = open.name.substr(0, 1) + "-" + std::to_string(++renames);
    auto project_op = runtime::spawn(runtime_.executor(), [c, switching, target = closed.name, from = open.name, next_name] {
      return switching ? commands::switch_project(c, target) : commands::rename_project(c, from, next_name);
    });

    auto made = run(create.join());
    ASSERT_TRUE(made.ok() && made->ok());
    created.push_back((*made)->control.id);
    if (rename) {
      ASSERT_TRUE(run(rename->join()).ok());
    }
    if (remove) {
      auto removed = run(remove->join());
      ASSERT_TRUE(removed.ok());
      if (removed->ok()) deleted.insert(removing);
    }
    auto op = run(project_op.join());
    ASSERT_TRUE(op.ok() && op->ok()) << (op.ok() ? op->error().display() : op.error().display());
    if (switching) std::swap(open, closed);
    else open.name = next_name;

    flush_autosave();

    // No file under an old name, no temporary file left.
    Names expected_files{open.name + ".json", closed.name + ".json"};
    std::sort(expected_files.begin(), expected_files.end());
    ASSERT_EQ(files_in_projects(), expected_files);

    // The open project, the settings in memory and on disk, and the last switch event agree.
    ASSERT_EQ(open_name(), open.name);
    const AppConfig config = memory_config();
    ASSERT_EQ(config.active_project, open.name);
    ASSERT_EQ(parse_app_config_json(config_text())->active_project, open.name);
    if (switching) {
      ASSERT_EQ(switch_events().back(), "\"" + open.name + "\"");
    }

    // Each file holds its own seeds and no seed of the other project.
    const auto open_ids = ids_in(stored_project(open.name));
    const auto closed_ids = ids_in(stored_project(closed.name));
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_TRUE(open_ids.contains(open.seed_prefix + n) && closed_ids.contains(closed.seed_prefix + n));
      ASSERT_FALSE(open_ids.contains(closed.seed_prefix + n) || closed_ids.contains(open.seed_prefix + n));
    }
    // Every created Control that was not deleted sits in exactly one file; a deleted one in none.
    for (const auto& id : created) {
      const int copies = static_cast<int>(open_ids.contains(id)) + static_cast<int>(closed_ids.contains(id));
      ASSERT_EQ(copies, deleted.contains(id) ? 0 : 1) << id;
    }
    // What is open is what its file holds.
    std::set<std::string> in_memory;
    for (const auto& control : open_controls()) in_memory.insert(control.id);
    ASSERT_EQ(in_memory, open_ids);
  }
}

}  // namespace
}  // namespace ovrel
