/*
 * Forks 300 children that each rewrite the Crash project file in an endless loop. Each child is
 * killed with SIGKILL after a random pause of up to 6 ms. After every kill the file must still
 * parse and carry the name Crash, so a write that is cut short has to leave a complete old or new
 * file.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "storage/persistence_files.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Project project_of_size(int round) {
  Project project{.name = "Crash"};
  // Sizes from a few bytes to tens of kilobytes, so a kill can land in any part of a write.
  const int controls = (round * 37) % 200;
  for (int i = 0; i < controls; ++i) {
    project.controls.push_back(Control{.id = std::to_string(round) + "-" + std::to_string(i),
                                       .name = std::string(static_cast<std::size_t>(i % 50), 'x'),
                                       .effect_uri = "effect:///video/Blur"});
  }
  return project;
}

TEST(CrashSafety, KillingAWriterNeverLeavesAnUnparsableProject) {
  testing::TempHome home;
  ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
  // Seeds a complete file, so a child killed before its first write still leaves something to
  // read.
  ASSERT_TRUE(persistence::blocking::write_project_file(project_of_size(1)).ok());
  const fs::path file = home.projects_dir() / "Crash.json";

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_us(0, 6000);
  constexpr int kKills = 300;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never returns from this loop, and only SIGKILL ends it.
    if (pid == 0) {
      for (int round = kill * 1000;; ++round) {
        (void)persistence::blocking::write_project_file(project_of_size(round));
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);

    auto read = persistence::blocking::read_project_file("Crash");
    ASSERT_TRUE(read.ok()) << "after kill " << kill << ": " << read.error().display();
    ASSERT_EQ(read->name, "Crash");
  }
}

}  // namespace
}  // namespace ovrel
