/*
 * Checks the file layer of persistence under a temporary HOME: where the data folders resolve, and
 * how project files are created, read and written. It also covers loading a missing or unparsable
 * config, listing the projects folder, keeping the recent list, and replacing a file whole, even
 * under two racing threads or a read-only folder. Expected error texts are compared as whole
 * strings, so they fix the exact messages callers see. Cases that need another user run through
 * AsOtherUser children and are skipped or adapted when not root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "storage/persistence_files.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
namespace blocking = persistence::blocking;
using testing::read_file;
using testing::write_file;

// Turns a result into "ok" or its error's display text, so success and each failure compare as one
// string.
std::string outcome(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }

class PersistenceFiles : public ::testing::Test {
 protected:
  // home_ is constructed before SetUp runs, so the folders are made inside the temporary home.
  void SetUp() override { ASSERT_TRUE(blocking::ensure_data_folders().ok()); }

  fs::path project_file(const std::string& name) const { return home_.projects_dir() / (name + ".json"); }

  testing::TempHome home_;
};

TEST(DataFolder, FollowsTheDocumentsFolder) {
  testing::TempHome home;
  // With no user-dirs file, the data folder is Documents below HOME followed by two fixed folder
  // names, and config, Projects and logs sit inside it.
  EXPECT_EQ(persistence::data_dir().value(), home.home() / "Documents" / "Halbrik" / "Ovrel");
  EXPECT_EQ(persistence::config_path().value(), home.data_dir() / "config.json");
  EXPECT_EQ(persistence::projects_dir().value(), home.data_dir() / "Projects");
  EXPECT_EQ(persistence::logs_dir().value(), home.data_dir() / "logs");
  EXPECT_EQ(persistence::project_path("Show").value(), home.projects_dir() / "Show.json");

  // A user-dirs.dirs entry moves the Documents folder, with $HOME expanded to the home path, and
  // data_dir follows it at once when asked again.
  write_file(home.home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(persistence::data_dir().value(), home.home() / "Dokumente" / "Halbrik" / "Ovrel");
}

// With no HOME: every folder's question and the folders' creation; gives their outcomes.
const testing::AsOtherUser folders_without_home{"DataFolder.folders_without_home", [](const std::vector<std::string>&) {
  ::unsetenv("HOME");
  // Joins the three path errors and the creation outcome with '|', so the parent compares them as
  // one string.
  std::string out = persistence::data_dir().error().display() + "|" +
                    persistence::project_path("Show").error().display() + "|" +
                    persistence::logs_dir().error().display() + "|";
  out += outcome(blocking::ensure_data_folders());
  return out;
}};

TEST(DataFolder, UnresolvableDocumentsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as a user without a passwd entry";
  testing::TempHome home;
  // A user id with no passwd entry and no HOME: nothing names a Documents folder.
  const std::string text = folders_without_home.run(4000123);
  EXPECT_EQ(text,
            "IO: Could not determine Documents directory|IO: Could not determine Documents directory|"
            "IO: Could not determine Documents directory|IO: Could not determine Documents directory");
}

TEST_F(PersistenceFiles, CreatesTheStarterProjectOnce) {
  ASSERT_EQ(outcome(blocking::create_project_file("Show")), "ok");
  const std::string first = read_file(project_file("Show"));

  auto project = blocking::read_project_file("Show");
  ASSERT_TRUE(project.ok()) << project.error().display();
  EXPECT_EQ(project->name, "Show");
  EXPECT_EQ(project->version, 1u);
  EXPECT_TRUE(project->parameter_templates.empty());
  ASSERT_EQ(project->controls.size(), 1u);
  const Control& control = project->controls[0];
  EXPECT_EQ(control.name, "Colorize");
  EXPECT_EQ(control.effect_uri, "effect:///video/Colorize");
  EXPECT_TRUE(control.targets.empty());
  EXPECT_EQ(control.order, 0u);
  EXPECT_TRUE(control.hidden_parameters.empty());
  // The control id must have the shape of a lowercase version 4 UUID: a 4 opens the third group
  // and 8, 9, a or b opens the fourth.
  EXPECT_TRUE(std::regex_match(control.id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << control.id;

  // A second create of the same name fails and leaves the first file's bytes untouched, so create
  // never overwrites.
  EXPECT_EQ(outcome(blocking::create_project_file("Show")), "Validation: Project already exists: Show");
  EXPECT_EQ(read_file(project_file("Show")), first);
  EXPECT_FALSE(fs::exists(home_.projects_dir() / "Show.tmp"));
  EXPECT_EQ(first.back(), '}');
}

TEST_F(PersistenceFiles, CreatingOverAFolderOfThatNameIsRefused) {
  // A folder named Dir.json counts as an existing project, so create refuses any entry at the
  // path, not only a file.
  fs::create_directory(project_file("Dir"));
  EXPECT_EQ(outcome(blocking::create_project_file("Dir")), "Validation: Project already exists: Dir");
}

TEST_F(PersistenceFiles, ReadingFailures) {
  struct Case {
    std::string file_content;
    std::string expected;
  } cases[] = {
      {"", "Serialization: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"name\":\"a\",\"controls\":[]}", "Serialization: expected value at line 1 column 1"},
      {R"({"name":"a","name":"b","controls":[]})", "Serialization: duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\xFF\",\"controls\":[]}", "IO: stream did not contain valid UTF-8"},
  };
  // Each case fails with its own message: the empty file, leading bytes before the brace, a
  // repeated key, and a byte that is not valid UTF-8. The UTF-8 failure is reported as IO, not
  // Serialization.
  for (const auto& c : cases) {
    write_file(project_file("P"), c.file_content);
    auto read = blocking::read_project_file("P");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(), c.expected);
  }
  EXPECT_EQ(blocking::read_project_file("Missing").error().display(), "Not found: project 'Missing'");

  // Even with the whole projects folder gone, a read reports Not found rather than an IO error.
  fs::remove_all(home_.projects_dir());
  EXPECT_EQ(blocking::read_project_file("Missing").error().display(), "Not found: project 'Missing'");
}

TEST_F(PersistenceFiles, StoredLinksReadAsMissingAndTheFileNamesTheProject) {
  testing::LogCapture capture("warn");
  // The stored JSON holds the control list under the key effects and carries its own name, Inner,
  // and both targets have a stored status.
  write_file(project_file("File"), R"({"name":"Inner","effects":[{"id":"c1","name":"n","effect_uri":"u",
    "targets":[{"kind":"layer","resolume_id":1,"effect_instance_id":5,"name":"L","status":"linked"},
               {"kind":"clip","resolume_id":2,"effect_instance_id":null,"name":"C","status":"pending_add"}],
    "order":0}]})");
  auto project = blocking::read_project_file("File");
  ASSERT_TRUE(project.ok()) << project.error().display();
  // The file's stem wins over the stored name, and the mismatch is logged as a warning naming
  // both.
  EXPECT_EQ(project->name, "File");
  EXPECT_TRUE(capture.contains("WARN ovrel::persistence: persistence: stored project name differs from its file, "
                               "using the file's project=File stored_name=Inner"));
  ASSERT_EQ(project->controls.at(0).targets.size(), 2u);
  for (const auto& target : project->controls[0].targets) {
    // Every stored status, linked or pending_add, reads back as EffectMissing, while other target
    // fields such as effect_instance_id are kept.
    EXPECT_EQ(target.status, ControlTargetStatus::EffectMissing);
  }
  EXPECT_EQ(project->controls[0].targets[0].effect_instance_id, 5);
}

TEST_F(PersistenceFiles, WritesRoundTripWithoutATemporaryFileLeft) {
  Project project{.name = "Round", .controls = {Control{.id = "x", .name = "n", .effect_uri = "u"}}};
  ASSERT_EQ(outcome(blocking::write_project_file(project)), "ok");
  EXPECT_EQ(blocking::read_project_file("Round").value(), project);
  EXPECT_EQ(read_file(project_file("Round")), project_to_pretty_json(project).value());

  AppConfig config;
  config.active_project = "Round";
  ASSERT_EQ(outcome(blocking::write_config(config)), "ok");
  EXPECT_EQ(read_file(home_.data_dir() / "config.json"), app_config_to_pretty_json(config).value());
  EXPECT_FALSE(fs::exists(home_.data_dir() / "config.tmp"));
  EXPECT_FALSE(fs::exists(home_.projects_dir() / "Round.tmp"));
}

TEST_F(PersistenceFiles, LoadConfig) {
  // Missing: the defaults, written.
  auto loaded = blocking::load_config();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, AppConfig{});
  EXPECT_EQ(read_file(home_.data_dir() / "config.json"), app_config_to_pretty_json(AppConfig{}).value());

  // Unparsable: the defaults, the file left alone.
  write_file(home_.data_dir() / "config.json", "{\"active_project\":");
  EXPECT_EQ(blocking::load_config().value(), AppConfig{});
  EXPECT_EQ(read_file(home_.data_dir() / "config.json"), "{\"active_project\":");

  // Unknown keys such as extra are ignored rather than rejected.
  write_file(home_.data_dir() / "config.json", R"({"active_project":"Show","extra":1})");
  EXPECT_EQ(blocking::load_config()->active_project, "Show");
}

TEST_F(PersistenceFiles, ScanListsJsonEntriesInByteOrder) {
  // Only names ending in lowercase .json are listed: c.JSON, notes.txt and .json itself are left
  // out. x.y.json lists as x.y, and the folder z.json is listed too.
  for (const char* name : {"B.json", "a.json", "c.JSON", "notes.txt", ".json", "x.y.json"}) {
    write_file(home_.projects_dir() / name, "{}");
  }
  fs::create_directory(home_.projects_dir() / "z.json");
  write_file(home_.projects_dir() / "\xFF.json", "{}");

  auto listed = blocking::scan_project_files("a");
  ASSERT_TRUE(listed.ok()) << listed.error().display();
  // Byte order puts B before a, and the flag is true only for the entry whose name equals the
  // argument, here a.
  std::vector<ProjectInfo> expected{{"B", false}, {"a", true}, {"x.y", false}, {"z", false}};
  EXPECT_EQ(*listed, expected);

  fs::remove_all(home_.projects_dir());
  // A missing projects folder fails the scan with the system's error text.
  EXPECT_EQ(blocking::scan_project_files("a").error().display(), "IO: No such file or directory (os error 2)");
}

TEST(RecentProjects, MostRecentFirstOnceAtMostTen) {
  struct Case {
    std::vector<std::string> before;
    std::string name;
    std::vector<std::string> after;
  } cases[] = {
      {{}, "a", {"a"}},
      {{"0", "1", "a", "3", "4", "5", "6", "7", "8", "9"}, "a", {"a", "0", "1", "3", "4", "5", "6", "7", "8", "9"}},
      {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, "n", {"n", "0", "1", "2", "3", "4", "5", "6", "7", "8"}},
      {{"a", "b", "a"}, "a", {"a", "b"}},
      {{"A"}, "a", {"a", "A"}},
  };
  // push_recent_project moves the name to the front and removes its earlier copies. It keeps at
  // most ten entries by dropping the oldest, and compares names case-sensitively, so A and a both
  // stay.
  for (const auto& c : cases) {
    AppConfig config;
    config.recent_projects = c.before;
    persistence::push_recent_project(config, c.name);
    EXPECT_EQ(config.recent_projects, c.after);
  }
}

TEST_F(PersistenceFiles, ConcurrentWritersNeverMixContents) {
  const fs::path target = home_.data_dir() / "race.json";
  constexpr int kWrites = 500;
  auto content = [](int writer, int i) {
    // Different lengths, so a mix of two writes cannot pass for either.
    return std::string(static_cast<std::size_t>(100 + (i * 37 + writer * 11) % 900), static_cast<char>('a' + writer)) +
           "#" + std::to_string(writer) + ":" + std::to_string(i);
  };
  // Writer 1, write 2 has 100 + (74 + 11) % 900 = 185 letters b followed by #1:2. The suffix makes
  // every expected content distinct, and all holds them for the reader's check.
  std::set<std::string> all;
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kWrites; ++i) all.insert(content(w, i));
  }
  ASSERT_TRUE(blocking::atomic_write(target, content(0, 0)).ok());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        if (!blocking::atomic_write(target, content(w, i)).ok()) ++failures;
      }
    });
  }
  std::set<std::string> bad;
  std::thread reader([&] {
    // Reads until both writers are joined. Any content not in all, such as half of one write and
    // half of another, is kept by its first 40 characters.
    while (!done) {
      const std::string seen = read_file(target);
      if (!all.count(seen)) bad.insert(seen.substr(0, 40));
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(bad.empty()) << *bad.begin();
  const std::string last = read_file(target);
  EXPECT_TRUE(last == content(0, kWrites - 1) || last == content(1, kWrites - 1));
  EXPECT_FALSE(fs::exists(home_.data_dir() / "race.tmp"));
}

// Writes "Old" over and creates "New"; gives both outcomes.
const testing::AsOtherUser rewrite_old_and_create_new{"PersistenceFiles.rewrite_old_and_create_new",
                                                      [](const std::vector<std::string>&) {
  return outcome(blocking::write_project_file(Project{.name = "Old", .version = 2})) + "|" +
         outcome(blocking::create_project_file("New"));
}};

TEST_F(PersistenceFiles, ReadOnlyProjectsFolderKeepsTheOldFile) {
  if (::geteuid() != 0) {
    // Not root: the folder's mode binds this process directly.
    ASSERT_TRUE(blocking::write_project_file(Project{.name = "Old"}).ok());
    // With read and execute only, the folder can be listed, but no entry can be added, renamed or
    // removed, so the write fails.
    fs::permissions(home_.projects_dir(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(outcome(blocking::write_project_file(Project{.name = "Old", .version = 2})),
              "IO: Permission denied (os error 13)");
    fs::permissions(home_.projects_dir(), fs::perms::owner_all);
    EXPECT_EQ(blocking::read_project_file("Old")->version, 1u);
    return;
  }
  // Root writes through any mode, so the write runs in a child that has dropped to nobody.
  ASSERT_TRUE(blocking::write_project_file(Project{.name = "Old"}).ok());
  const std::string before = read_file(project_file("Old"));
  // Each folder from the projects folder up to HOME's parent gets read and execute for group and
  // others, so nobody can reach the projects folder.
  for (fs::path p = home_.projects_dir(); p != home_.home().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  // The projects folder itself stays writable only by its owner, so both the rewrite and the
  // create by nobody are refused.
  fs::permissions(home_.projects_dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const std::string text = rewrite_old_and_create_new.run(testing::kNobodyUid);
  EXPECT_EQ(text, "IO: Permission denied (os error 13)|IO: Permission denied (os error 13)");
  EXPECT_EQ(read_file(project_file("Old")), before);
  EXPECT_FALSE(fs::exists(project_file("New")));
}

}  // namespace
}  // namespace ovrel
