/*
 * Checks moving a file onto a name without ever replacing what is there, through each no-replace
 * method and through the default choice. A refused move returns `file_exists` and leaves both
 * files as they were, while a successful one returns no error and removes the source. It also
 * checks the persistence writers built on this, which answer `Taken` or a validation error for a
 * taken name. All files live in a temporary home's projects folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/file_io.h"
#include "storage/persistence_files.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using file_io::NoReplaceMethod;
using testing::read_file;
using testing::write_file;

class ExclusiveCreate : public ::testing::Test {
 protected:
  // The projects folder must exist before any test writes into it.
  void SetUp() override { ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok()); }
  fs::path at(const std::string& name) const { return home_.projects_dir() / name; }
  testing::TempHome home_;
};

// Each way of moving without replacing, on whatever file system the test runs on: a free name takes the
// file, a taken one (by a file or a folder) is left exactly as it was.
TEST_F(ExclusiveCreate, EveryMethodRefusesATakenName) {
  const NoReplaceMethod methods[] = {NoReplaceMethod::Rename2, NoReplaceMethod::Link, NoReplaceMethod::Placeholder};
  int round = 0;
  for (NoReplaceMethod method : methods) {
    SCOPED_TRACE(static_cast<int>(method));
    // The round number in each name keeps one method's files from making another method's name
    // taken.
    const fs::path from = at("new-" + std::to_string(round) + ".tmp");
    const fs::path free = at("free-" + std::to_string(round) + ".json");
    const fs::path taken = at("taken-" + std::to_string(round) + ".json");
    const fs::path folder = at("folder-" + std::to_string(round) + ".json");
    ++round;
    write_file(taken, "theirs");
    // A taken name can be a folder; the move must refuse it and leave the folder empty.
    fs::create_directory(folder);

    write_file(from, "ours");
    // A refused move keeps the source, so the same "ours" file is reused for all three attempts.
    EXPECT_EQ(file_io::rename_no_replace_synced(from, taken, method), std::errc::file_exists);
    EXPECT_EQ(read_file(taken), "theirs");
    EXPECT_EQ(file_io::rename_no_replace_synced(from, folder, method), std::errc::file_exists);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    EXPECT_FALSE(file_io::rename_no_replace_synced(from, free, method));
    EXPECT_EQ(read_file(free), "ours");
    EXPECT_FALSE(fs::exists(from));
  }
}

TEST_F(ExclusiveCreate, TheFirstMethodThatWorksIsUsed) {
  write_file(at("a.tmp"), "ours");
  // With no method given, the first method that works is used; a second move onto the same name is
  // then refused.
  EXPECT_FALSE(file_io::rename_no_replace_synced(at("a.tmp"), at("a.json")));
  EXPECT_EQ(read_file(at("a.json")), "ours");
  write_file(at("a.tmp"), "again");
  EXPECT_EQ(file_io::rename_no_replace_synced(at("a.tmp"), at("a.json")), std::errc::file_exists);
  EXPECT_EQ(read_file(at("a.json")), "ours");
}

// A taken name is answered Taken (or, for a project, "already exists"); the temporary file goes.
TEST_F(ExclusiveCreate, NewFileNeverOverwrites) {
  write_file(at("Gig.json"), "theirs");
  auto written = persistence::blocking::write_new_file(at("Gig.json"), "ours");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, persistence::blocking::NewFile::Taken);
  EXPECT_EQ(read_file(at("Gig.json")), "theirs");
  // The temporary file written beside the target is removed even when the name is taken.
  EXPECT_FALSE(fs::exists(at("Gig.tmp")));

  auto project = persistence::blocking::write_new_project_file(Project{.name = "Gig"});
  ASSERT_FALSE(project.ok());
  // A project is stored under its name as `<name>.json`, so "Gig" collides with the file written
  // above.
  EXPECT_EQ(project.error().display(), "Validation: Project already exists: Gig");
  EXPECT_EQ(read_file(at("Gig.json")), "theirs");

  ASSERT_TRUE(persistence::blocking::write_new_project_file(Project{.name = "Show"}).ok());
  EXPECT_EQ(persistence::blocking::read_project_file("Show")->name, "Show");
}

}  // namespace
}  // namespace ovrel
