/*
 * Checks two path helpers that depend on environment variables. display_path shortens a path under
 * HOME to a tilde form. documents_dir picks the documents folder from a user-dirs.dirs file and
 * falls back to Documents under HOME. Each case sets HOME, and XDG_CONFIG_HOME where it matters,
 * through ScopedEnv for that scope only, and the fixture gives every test a fresh temporary home
 * that it removes afterwards.
 */
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/paths.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;

using ovrel::testing::ScopedEnv;

TEST(DisplayPath, UnderTheProfileFolderShowsAsTilde) {
  struct Case {
    const char* home;
    const char* path;
    const char* expected;
  };
  // A HOME prefix must end at a separator, trailing or doubled slashes are tolerated, home itself
  // shows as "~/", relative paths stay unchanged, and a root home makes every absolute path a
  // tilde path.
  const Case cases[] = {
      {"/home/tester", "/home/tester/Documents/Halbrik/Ovrel/config.json", "~/Documents/Halbrik/Ovrel/config.json"},
      {"/home/tester/", "/home/tester/Documents/x.json", "~/Documents/x.json"},
      {"/home/tester", "/home/tester//Documents/x.json", "~/Documents/x.json"},
      {"/home/tester", "/home/tester", "~/"},
      {"/home/tester", "/home/tester2/x.json", "/home/tester2/x.json"},
      {"/home/tester", "/home/test", "/home/test"},
      {"/home/tester", "/mnt/data/show.json", "/mnt/data/show.json"},
      {"/home/tester", "relative/show.json", "relative/show.json"},
      {"/", "/etc/x", "~/etc/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(display_path(c.path), c.expected) << c.home << " " << c.path;
  }
}

class DocumentsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a home.
    home_ = fs::temp_directory_path() / ("ovrel_paths_test_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config");
  }
  void TearDown() override { fs::remove_all(home_); }
  void write_user_dirs(const fs::path& config, const std::string& content) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << content;
  }
  fs::path home_;
};

TEST_F(DocumentsDir, FollowsXdgUserDirsElseHomeDocuments) {
  struct Case {
    const char* content;  // nullptr: no user-dirs.dirs
    std::string expected_under_home;  // empty: expected_absolute
    std::string expected_absolute;
  };
  // Shows $HOME expanded, absolute values kept, escaped quotes unescaped, home itself or a
  // relative value falling back to Documents, the last line winning, and spaces around the name
  // and equals sign accepted.
  const Case cases[] = {
      {nullptr, "Documents", ""},
      {"# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My\\\"Docs\"\n", "My\"Docs", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", "Documents", ""},  // pointing at home disables it
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"\n", "Documents", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "B", ""},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/Spaced\"\n", "Spaced", ""},
  };
  ScopedEnv home("HOME", home_.c_str());
  // With XDG_CONFIG_HOME unset, documents_dir reads user-dirs.dirs from $HOME/.config.
  ScopedEnv config_home("XDG_CONFIG_HOME", nullptr);
  for (const auto& c : cases) {
    // Removing the file first keeps one case's file from reaching the next.
    fs::remove(home_ / ".config" / "user-dirs.dirs");
    if (c.content) write_user_dirs(home_ / ".config", c.content);
    auto dir = documents_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    auto expected = c.expected_under_home.empty() ? fs::path(c.expected_absolute) : home_ / c.expected_under_home;
    EXPECT_EQ(*dir, expected) << (c.content ? c.content : "(none)");
  }
}

TEST_F(DocumentsDir, ReadsUserDirsFromXdgConfigHome) {
  ScopedEnv home("HOME", home_.c_str());
  // Conflicting files in both places show that XDG_CONFIG_HOME wins over $HOME/.config.
  ScopedEnv config_home("XDG_CONFIG_HOME", (home_ / "elsewhere").c_str());
  write_user_dirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Wrong\"\n");
  write_user_dirs(home_ / "elsewhere", "XDG_DOCUMENTS_DIR=\"$HOME/Right\"\n");
  auto dir = documents_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home_ / "Right");
}

}  // namespace
}  // namespace ovrel
